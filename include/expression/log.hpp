// Named loggers with a pluggable sink (the host SDK's logger).
//
/// The default sink writes to stderr at warning level and above; the Python module installs a
/// sink that forwards to `logging.getLogger(name)`; tests install a capturing sink.
/// The sink is asked whether a level is enabled before any message is formatted (the Python
/// sink answers no only where the host's logger would drop the message unseen, and otherwise
/// leaves the levels to it). What a sink raises reaches the caller of the function that logged.
/// Example:
///   static expression::log::Logger log("orvanta.sdk.engines.expression.functions.math");
///   log.deprecated("Expression Engine 'round_up' is deprecated use 'ceil' instead.");
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace expression::log {

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40 };

struct Sink {
    virtual ~Sink() = default;
    virtual bool enabled(const std::string& logger, Level level) = 0;
    virtual void write(const std::string& logger, Level level, const std::string& message) = 0;
    /// A deprecation notice; by default a warning. Like a warning, it is dropped while
    /// `enabled(logger, Level::Warning)` is false (callers may then skip making it).
    virtual void deprecated(const std::string& logger, const std::string& message) {
        if (enabled(logger, Level::Warning)) write(logger, Level::Warning, message);
    }
};

/// Installs a sink for every logger (nullptr restores the default stderr sink).
void set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> get_sink();

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const noexcept { return name_; }
    bool enabled(Level level) const;
    void log(Level level, const std::string& message) const;
    void warning(const std::string& message) const { log(Level::Warning, message); }
    /// A deprecation notice (the sink's `deprecated`; a warning by default).
    void deprecated(const std::string& message) const;
    /// Formats the message only when the level is enabled.
    template <class F>
    void warning_lazy(F&& make) const {
        if (enabled(Level::Warning)) log(Level::Warning, make());
    }

private:
    std::string name_;
};

/// A caller's value made safe for a log line: control characters escaped ("\n", "\r", "\t",
/// others, C1 controls U+0080..U+009F included, as "\xNN", U+2028/U+2029 as
/// "\u2028"/"\u2029"); backslashes stay as they are.
std::string escape_for_log(std::string_view text);

/// A sink that keeps every record, for tests.
struct CapturingSink : Sink {
    struct Record {
        std::string logger;
        Level level;
        std::string message;
    };
    std::vector<Record> records;
    bool enabled(const std::string&, Level) override { return true; }
    void write(const std::string& logger, Level level, const std::string& message) override {
        records.push_back({logger, level, message});
    }
};

}  // namespace expression::log
