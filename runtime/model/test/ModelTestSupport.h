// Helpers of the model tests: a log capture that installs itself as the
// default printer, and record round trips through a memory record stream.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/stream/ZqStream.h"

namespace model_test {

// Collects the lines logged while it lives, with the given debug flags and
// printer options; restores the built-in printer afterwards.
class CapturedLog {
  public:
    explicit CapturedLog(uint64_t debugFlags, int options = 0) : lines_(std::make_shared<Lines>()) {
        auto *printer = new CapturePrinter(lines_);
        printer->setDebugFlags(debugFlags);
        printer->setOptions(options);
        Printer::setDefPrinter(printer);
    }
    ~CapturedLog() { Printer::setDefPrinter(nullptr); }
    CapturedLog(const CapturedLog &) = delete;
    CapturedLog &operator=(const CapturedLog &) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> guard(lines_->lock);
        return lines_->text;
    }
    bool has(const std::string &line) const {
        for (const std::string &l : lines())
            if (l == line) return true;
        return false;
    }
    // The lines that contain part.
    int count(const std::string &part) const {
        int n = 0;
        for (const std::string &l : lines())
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }

  private:
    struct Lines {
        std::mutex lock;
        std::vector<std::string> text;
    };
    class CapturePrinter : public Printer {
      public:
        explicit CapturePrinter(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}

      protected:
        void write(const char *text, int length) override {
            std::lock_guard<std::mutex> guard(lines_->lock);
            lines_->text.emplace_back(text, static_cast<size_t>(length));
        }

      private:
        std::shared_ptr<Lines> lines_;
    };
    std::shared_ptr<Lines> lines_;
};

// One record written by write into a fresh memory record stream.
inline std::vector<char> encodeRecord(const std::function<int(ZqStream &)> &write) {
    auto out = NetRecordStream::overMemory();
    out->encode();
    EXPECT_TRUE(write(*out));
    EXPECT_TRUE(out->endofrecord(1));
    return out->buffer();
}

// Reads the first record of bytes with read; its result.
inline int decodeRecord(std::vector<char> bytes, const std::function<int(ZqStream &)> &read) {
    auto in = NetRecordStream::overMemory(std::move(bytes));
    in->decode();
    if (!in->skiprecord()) return 0;
    return read(*in);
}

// The record's body cut to n bytes and framed again as a complete record,
// so that the reader meets the end of the record where the cut is.
inline std::vector<char> reframed(const std::vector<char> &record, size_t n) {
    std::vector<char> out(4);
    uint32_t mark = 0x80000000u | static_cast<uint32_t>(n);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(mark >> (24 - 8 * i));
    out.insert(out.end(), record.begin() + 4, record.begin() + 4 + static_cast<long>(n));
    return out;
}

// Every shorter form of a one-fragment record, cut bytes and reframed
// bodies alike, must fail to read.
inline void expectEveryTruncationFails(const std::vector<char> &record,
                                       const std::function<int(ZqStream &)> &read) {
    ASSERT_GT(record.size(), 4u);
    for (size_t n = 0; n < record.size(); ++n) {
        std::vector<char> cut(record.begin(), record.begin() + static_cast<long>(n));
        EXPECT_FALSE(decodeRecord(cut, read)) << "cut to " << n << " bytes";
    }
    for (size_t n = 0; n + 4 < record.size(); ++n)
        EXPECT_FALSE(decodeRecord(reframed(record, n), read)) << "body of " << n << " bytes";
}

// The object read back from the element form of e (a new object the
// caller deallocates), or null when the reading failed.
inline Element *taggedRoundTrip(Element &e) {
    Element *decoded = nullptr;
    std::vector<char> bytes = encodeRecord([&](ZqStream &s) { return e.route(s); });
    if (!decodeRecord(bytes, [&](ZqStream &s) { return Element::route_decode(s, decoded); }))
        return nullptr;
    return decoded;
}

// Reads the untagged form of from into into; the reader's result.
inline int untaggedRoundTrip(Context &from, Context &into) {
    std::vector<char> bytes = encodeRecord([&](ZqStream &s) { return from.routeFastPath(s); });
    return decodeRecord(bytes, [&](ZqStream &s) { return into.routeFastPath(s); });
}

// Every cut of both forms of the object fails to read (the untagged form
// into a new T).
template <class T>
void expectTruncationsFail(T &object) {
    expectEveryTruncationFails(encodeRecord([&](ZqStream &s) { return object.route(s); }),
                               [](ZqStream &s) {
                                   Element *e = nullptr;
                                   int ok = Element::route_decode(s, e);
                                   if (e) e->deallocate();
                                   return ok;
                               });
    expectEveryTruncationFails(encodeRecord([&](ZqStream &s) { return object.routeFastPath(s); }),
                               [](ZqStream &s) {
                                   T copy;
                                   return copy.routeFastPath(s);
                               });
}

}  // namespace model_test
