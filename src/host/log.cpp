// Loggers and their sink. The sink is swapped atomically so a Python host can install its
// forwarding sink while other threads log.
#include "expression/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "host/held_warnings.hpp"

namespace expression::log {
namespace {

struct StderrSink : Sink {
    bool enabled(const std::string&, Level level) override { return level >= Level::Warning; }
    void write(const std::string& logger, Level level, const std::string& message) override {
        // The mutex is a static of the function, so it is shared by every StderrSink: after
        // set_sink, an old and a new one may write at the same time without mixing their lines.
        static std::mutex m;
        std::lock_guard lock(m);
        std::fprintf(stderr, "%s: %s\n", logger.c_str(), message.c_str());
    }
};

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

// Holds the installed sink, a StderrSink until another is set. Callers must hold sink_mutex while
// reading or replacing it.
std::shared_ptr<Sink>& sink_slot() {
    static std::shared_ptr<Sink> s = std::make_shared<StderrSink>();
    return s;
}

}  // namespace

void set_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(sink_mutex());
    // A null sink puts the stderr default back, so the slot is never empty and loggers can call
    // through it unchecked.
    sink_slot() = sink ? std::move(sink) : std::make_shared<StderrSink>();
}

// Returns a shared copy, so a sink that set_sink replaces lives on until calls already using it
// end, and no lock is held while it writes.
std::shared_ptr<Sink> get_sink() {
    std::lock_guard lock(sink_mutex());
    return sink_slot();
}

bool Logger::enabled(Level level) const { return get_sink()->enabled(name_, level); }

void Logger::log(Level level, const std::string& message) const {
    // One copy serves both the level test and the write, even if the sink is swapped in between.
    auto sink = get_sink();
    if (!sink->enabled(name_, level)) return;
    if (HeldWarnings* held = HeldWarnings::current()) [[unlikely]]
        return held->hold(name_, level, message);
    sink->write(name_, level, message);
}

void Logger::deprecated(const std::string& message) const {
    get_sink()->deprecated(name_, message);
}

// Works on bytes: ESC (0x1b) becomes the four characters \x1b, and the pair C2 85 becomes \x85,
// while other multi-byte characters pass through.
std::string escape_for_log(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto put_hex = [&](unsigned char point) {
        out += "\\x";
        out += hex[point >> 4];
        out += hex[point & 15];
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            put_hex(c);
        } else if (c == 0xC2 && i + 1 < text.size() && (unsigned char)text[i + 1] >= 0x80 &&
                   (unsigned char)text[i + 1] <= 0x9F) {
            // A C1 control (U+0080..U+009F; U+0085 breaks a line for str.splitlines).
            put_hex((unsigned char)text[++i]);
        } else if (c == 0xE2 && i + 2 < text.size() && (unsigned char)text[i + 1] == 0x80 &&
                   ((unsigned char)text[i + 2] == 0xA8 || (unsigned char)text[i + 2] == 0xA9)) {
            out += (unsigned char)text[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace expression::log
