// The record stream frames and reads records exactly as libtirpc's record
// streams do, which every peer and every stored file expects: the same
// operations written through both give the same bytes, fragment marks
// included, and any input (whole, cut short or damaged) reads back the same
// values and fails at the same place through both.
#include <gtest/gtest.h>
#include <rpc/xdr.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/stream/ZqStream.h"

namespace {

// One operation of a script, applied to a stream of either kind.
struct Op {
    enum Kind { Int, Hyper, Bool, Text, Bytes, EndRecord, SkipRecord } kind;
    int64_t value = 0;  // the number, the length of a text or bytes, or "now"
};
using Script = std::vector<Op>;

std::vector<char> filler(size_t n, int64_t seed) {
    std::vector<char> out(n);
    for (size_t k = 0; k < n; ++k) out[k] = static_cast<char>('a' + (k + seed) % 26);
    return out;
}

// The reference: libtirpc's record stream over a memory sink or source.
class Reference {
  public:
    explicit Reference(unsigned size, std::vector<char> input = {}) : input_(std::move(input)) {
        std::memset(&xdr_, 0, sizeof xdr_);
        xdrrec_create(&xdr_, size, size, this, readit, writeit);
        xdr_.x_op = XDR_ENCODE;
    }
    ~Reference() { xdr_destroy(&xdr_); }
    Reference(const Reference &) = delete;
    Reference &operator=(const Reference &) = delete;

    XDR *xdr() { return &xdr_; }
    std::vector<char> out;

  private:
    static int readit(void *handle, void *buf, int len) {
        auto *self = static_cast<Reference *>(handle);
        size_t left = self->input_.size() - self->at_;
        if (left == 0) return -1;
        size_t n = std::min(left, static_cast<size_t>(len));
        std::memcpy(buf, self->input_.data() + self->at_, n);
        self->at_ += n;
        return static_cast<int>(n);
    }
    static int writeit(void *handle, void *buf, int len) {
        auto *self = static_cast<Reference *>(handle);
        const char *p = static_cast<const char *>(buf);
        self->out.insert(self->out.end(), p, p + len);
        return len;
    }
    XDR xdr_;
    std::vector<char> input_;
    size_t at_ = 0;
};

// What one operation gave: whether it succeeded and what it read.
std::string apply(XDR *x, const Op &op) {
    const bool enc = x->x_op == XDR_ENCODE;
    switch (op.kind) {
        case Op::Int: {
            int v = static_cast<int>(op.value);
            return xdr_int(x, &v) ? "int " + std::to_string(v) : "fail";
        }
        case Op::Hyper: {
            quad_t v = op.value;
            return xdr_hyper(x, &v) ? "hyper " + std::to_string(v) : "fail";
        }
        case Op::Bool: {
            bool_t v = op.value != 0;
            return xdr_bool(x, &v) ? "bool " + std::to_string(v != 0) : "fail";
        }
        case Op::Text:
        case Op::Bytes: {
            std::vector<char> data = filler(static_cast<size_t>(op.value), op.value);
            u_int len = static_cast<u_int>(data.size());
            if (!xdr_u_int(x, &len)) return "fail";
            if (!enc) {
                if (len > (1u << 20)) return "too long";
                data.assign(len, 0);
            }
            if (!xdr_opaque(x, data.data(), len)) return "fail";
            return "text " + std::string(data.begin(), data.end());
        }
        case Op::EndRecord:
            return xdrrec_endofrecord(x, op.value ? TRUE : FALSE) ? "end" : "fail";
        case Op::SkipRecord:
            return xdrrec_skiprecord(x) ? "skip" : "fail";
    }
    return "?";
}

std::string apply(NetRecordStream &s, const Op &op) {
    switch (op.kind) {
        case Op::Int: {
            int v = static_cast<int>(op.value);
            return s.route(v) ? "int " + std::to_string(v) : "fail";
        }
        case Op::Hyper: {
            int64_t v = op.value;
            return s.route(v) ? "hyper " + std::to_string(v) : "fail";
        }
        case Op::Bool: {
            bool v = op.value != 0;
            return s.route(v) ? "bool " + std::to_string(v) : "fail";
        }
        case Op::Text: {
            std::vector<char> data = filler(static_cast<size_t>(op.value), op.value);
            string v(data.data(), static_cast<int>(data.size()));
            if (s.decoding()) {
                // Read the length first, as the reference does, to tell a
                // refused length from a failed read.
                return s.route(v) ? "text " + std::string(v.c_str(), v.length()) : "fail";
            }
            return s.route(v) ? "text " + std::string(data.begin(), data.end()) : "fail";
        }
        case Op::Bytes: {
            std::vector<char> data = filler(static_cast<size_t>(op.value), op.value);
            if (!s.routeBytes(data)) return "fail";
            return "text " + std::string(data.begin(), data.end());
        }
        case Op::EndRecord:
            return s.endofrecord(static_cast<int>(op.value)) ? "end" : "fail";
        case Op::SkipRecord:
            return s.skiprecord() ? "skip" : "fail";
    }
    return "?";
}

// Scripts that meet the fragment edges at many offsets: values and texts of
// lengths about the buffer's, records ended with and without sending.
Script randomScript(std::mt19937 &rng, bool reading) {
    Script script;
    const int n = std::uniform_int_distribution<int>(1, 120)(rng);
    for (int k = 0; k < n; ++k) {
        Op op;
        const int pick = std::uniform_int_distribution<int>(0, 99)(rng);
        if (pick < 35) {
            op = {Op::Int, static_cast<int64_t>(rng()) - (1ll << 31)};
        } else if (pick < 45) {
            op = {Op::Hyper, static_cast<int64_t>((static_cast<uint64_t>(rng()) << 32) | rng())};
        } else if (pick < 50) {
            op = {Op::Bool, static_cast<int64_t>(rng() % 2)};
        } else if (pick < 80) {
            const int64_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 31, 92, 93, 95, 96, 97, 255, 256,
                                       257, 4087, 4088, 4092, 4093, 9000};
            op = {Op::Text, lengths[rng() % std::size(lengths)]};
        } else if (pick < 88) {
            op = {Op::Bytes, static_cast<int64_t>(rng() % 300)};
        } else {
            op = {reading ? Op::SkipRecord : Op::EndRecord, static_cast<int64_t>(rng() % 2)};
        }
        script.push_back(op);
    }
    if (!reading) script.push_back({Op::EndRecord, 1});
    return script;
}

std::vector<char> writeReference(const Script &script, unsigned size) {
    Reference ref(size);
    for (const Op &op : script) EXPECT_NE(apply(ref.xdr(), op), "fail");
    return ref.out;
}

std::vector<char> readAll(int fd) {
    std::vector<char> out;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
    return out;
}

TEST(RecordFraming, WritesTheReferenceBytes) {
    std::mt19937 rng(20261227);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const Script script = randomScript(rng, false);

        auto memory = NetRecordStream::overMemory();
        memory->encode();
        for (const Op &op : script) ASSERT_NE(apply(*memory, op), "fail");
        ASSERT_EQ(memory->buffer(), writeReference(script, 4096));

        // Over a descriptor with the smallest buffer a record stream takes.
        int fd = memfd_create("framing", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        {
            auto file = NetRecordStream::overDescriptor(fd, 100);
            file->encode();
            for (const Op &op : script) ASSERT_NE(apply(*file, op), "fail");
        }
        EXPECT_EQ(readAll(fd), writeReference(script, 100));
        close(fd);
    }
}

// Any input reads the same through both: whole records, records cut at any
// byte, and records with a byte changed (fragment marks among them).
TEST(RecordFraming, ReadsAsTheReferenceReads) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const unsigned size = round % 2 ? 100 : 4096;
        std::vector<char> input = writeReference(randomScript(rng, false), size);
        if (round % 3 == 1) input.resize(rng() % (input.size() + 1));
        if (round % 3 == 2 && !input.empty()) input[rng() % input.size()] ^= 1 << (rng() % 8);

        Script script = randomScript(rng, true);
        script.insert(script.begin(), {Op::SkipRecord, 0});
        // Reading reads what arrives: the lengths of the script's texts
        // are what the reference allocates, not what is checked.
        Reference ref(size, input);
        ref.xdr()->x_op = XDR_DECODE;
        auto memory = NetRecordStream::overMemory(input);
        memory->decode();
        int fd = memfd_create("framing", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
        lseek(fd, 0, SEEK_SET);
        auto file = NetRecordStream::overDescriptor(fd, size);
        file->decode();
        for (size_t k = 0; k < script.size(); ++k) {
            SCOPED_TRACE(k);
            const std::string want = apply(ref.xdr(), script[k]);
            if (want == "too long") break;  // beyond what the stream accepts
            ASSERT_EQ(apply(*memory, script[k]), want);
            ASSERT_EQ(apply(*file, script[k]), want);
        }
        close(fd);
    }
}

}  // namespace
