// Log records held back while a column's distinct values are worked once (functions/repeats.hpp):
// every record logged on the thread meanwhile is kept, with the element of the walk that was
// being worked when it was logged, instead of being written; the caller then writes each
// element's records once for every row holding that element, in row order, so the log reads
// as if every row had been worked.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "expression/log.hpp"

namespace expression::log {

class HeldWarnings {
public:
    struct Record {
        std::string logger;
        Level level;
        std::string message;
        std::int64_t element;  // -1: logged outside the walk over the elements
    };

    /// Holds back what this thread logs from now on, until `release` or the end of its life.
    HeldWarnings() noexcept : outer_(held_), outer_marking_(marking_) {
        held_ = this;
        marking_ = this;
    }
    ~HeldWarnings() { release(); }
    HeldWarnings(const HeldWarnings&) = delete;
    HeldWarnings& operator=(const HeldWarnings&) = delete;

    /// What this thread logs is held back by this, or nothing does (null).
    static HeldWarnings* current() noexcept { return held_; }
    /// Keeps a record (the logger asked its sink first whether the level is taken).
    void hold(const std::string& logger, Level level, const std::string& message) {
        records_.push_back(Record{logger, level, message, element_});
    }
    /// Writes from now on as usual (the held records stay here).
    void release() noexcept {
        if (held_ != this) return;
        held_ = outer_;
        marking_ = outer_marking_;
    }

    const std::vector<Record>& records() const noexcept { return records_; }
    /// The element being worked when the walk last stopped by an exception (-1: none).
    std::int64_t failed_element() const noexcept { return element_; }

    /// Writes a held record as its logger would have.
    static void write(const Record& r) { Logger(r.logger).log(r.level, r.message); }

private:
    friend class ElementMarks;

    HeldWarnings* outer_;
    HeldWarnings* outer_marking_;
    std::vector<Record> records_;
    std::int64_t element_ = -1;
    static inline thread_local HeldWarnings* held_ = nullptr;
    // The records whose elements the next walk over an array marks: only the outermost walk
    // since they began to be held, so a walk inside one element's work leaves the mark alone.
    static inline thread_local HeldWarnings* marking_ = nullptr;
};

/// Notes which element of an array a walk works (see HeldWarnings), for as long as it lives.
class ElementMarks {
public:
    ElementMarks() noexcept
        : held_(std::exchange(HeldWarnings::marking_, nullptr)),
          exceptions_(std::uncaught_exceptions()) {}
    ~ElementMarks() {
        if (!held_) return;
        HeldWarnings::marking_ = held_;
        // Left by an exception, the mark stays on the element that raised it.
        if (std::uncaught_exceptions() == exceptions_) held_->element_ = -1;
    }
    ElementMarks(const ElementMarks&) = delete;
    ElementMarks& operator=(const ElementMarks&) = delete;

    void at(std::int64_t element) const noexcept {
        if (held_) [[unlikely]]
            held_->element_ = element;
    }

private:
    HeldWarnings* held_;
    int exceptions_;
};

}  // namespace expression::log
