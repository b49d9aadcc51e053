/*
 * Carries a connection's bytes over mutually authenticated TLS 1.3. TlsContext::create loads the
 * key and certificate once, and the transports made by TlsGuard share that context. On each
 * connection establish must succeed before read or write will move data: it runs the handshake,
 * looks up the peer's machine name and then leaves the descriptor non-blocking. The name goes into
 * identity_, which serves as the gate for both directions. A failed establish shuts the socket
 * down, and the transport cannot be established again.
 */
#include "runtime/net/TlsTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/base/Log.h"

namespace {

// Takes the oldest queued error and drops the rest, so that a later failure on this thread does
// not report a stale reason. An empty queue means OpenSSL itself had nothing to say.
string opensslError() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return string("connection closed or timed out");
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return string(buf);
}

// OpenSSL writes to the socket with write(2): a peer that went away must
// not raise SIGPIPE in the daemon. The signal is blocked on this thread
// for the call and a SIGPIPE it caused is taken off again.
class NoSigpipe {
  public:
    // Notes whether a SIGPIPE was already pending before blocking it, because that one was not
    // caused by the guarded call and must survive the destructor.
    NoSigpipe() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &saved_);
    }
    ~NoSigpipe() {
        if (!wasPending_) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            timespec none{0, 0};
            // The zero time-out makes this a poll: it takes off pending signals and ends at once
            // when there are none. It has to come before the mask is restored, or the signal would
            // be delivered at that moment.
            while (sigtimedwait(&pipe, nullptr, &none) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    NoSigpipe(const NoSigpipe &) = delete;
    NoSigpipe &operator=(const NoSigpipe &) = delete;

  private:
    sigset_t saved_;
    bool wasPending_;
};

bool wouldWait(int err) {
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
}

// A read may have to write (and a write read) during a renegotiation.
short waitEvents(int err) {
    return err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
}

// The monotonic clock keeps deadlines steady when the system time is set.
long long nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool privateKeyFile(const string &path, string &why) {
    struct stat st {};
    if (stat(path.c_str(), &st) < 0) {
        why = string::format("cannot read the private key %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    // 077 covers every group and other bit: 0640 leaves 040 and is refused, while 0600 and 0400
    // leave 0. The owner must be the effective user, since the owner of a file can change its
    // mode.
    if ((st.st_mode & 077) != 0 || st.st_uid != geteuid()) {
        why = string::format(
            "the private key %s may be read by others (it must be mode 0600 "
            "and owned by this daemon's user)",
            path.c_str());
        return false;
    }
    return true;
}

bool numericOrLoopbackName(const string &host) {
    unsigned char addr[16];
    return host.caseCompare("localhost") == 0 || inet_pton(AF_INET, host.c_str(), addr) == 1 ||
           inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

string shortName(const string &name) {
    int dot = name.find('.');
    return dot < 0 ? name : name.substr(0, dot);
}

}  // namespace

// An empty proved name never matches. A requested "n1" matches a proved "n1.a" because one side
// has no domain, but "n1.a" and "n1.b" both have one and must be equal in full, so they do not
// match. Case is ignored throughout.
bool provedHostMatches(const string &requested, const string &proved) {
    if (proved.empty()) return false;
    if (requested.empty() || numericOrLoopbackName(requested)) return true;
    if (requested.caseCompare(proved.c_str()) == 0) return true;
    bool oneShort = requested.find('.') < 0 || proved.find('.') < 0;
    return oneShort && shortName(requested).caseCompare(shortName(proved).c_str()) == 0;
}

// Answers null at the first step that fails, with the reason in why; the shared pointer then frees
// whatever was already set up.
std::shared_ptr<TlsContext> TlsContext::create(const Settings &settings, string &why) {
    if (!settings.authorized || settings.authorized->size() == 0) {
        why = "no machine certificates are authorized";
        return nullptr;
    }
    if (!privateKeyFile(settings.keyPath, why)) return nullptr;
    std::shared_ptr<TlsContext> c(new TlsContext);
    c->settings_ = settings;
    c->ctx_ = SSL_CTX_new(TLS_method());
    SSL_CTX *ctx = c->ctx_;
    if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        why = string("cannot set up TLS 1.3: ") + opensslError();
        return nullptr;
    }
    if (SSL_CTX_use_certificate_file(ctx, settings.certPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, settings.keyPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        why = string::format("cannot use the certificate %s with its key: %s",
                             settings.certPath.c_str(), opensslError().c_str());
        return nullptr;
    }
    // The second flag matters on the accepting side: without it a client that sends no certificate
    // would still complete the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // This replaces OpenSSL's own chain check with the pinned lookup. The callback holds a bare
    // pointer to the context, which stays valid because each transport keeps a shared reference.
    SSL_CTX_set_cert_verify_callback(ctx, verifyPinned, c.get());
    // Connections are long-lived and never resumed: no tickets to keep.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return c;
}

TlsContext::~TlsContext() {
    if (ctx_) SSL_CTX_free(ctx_);
}

int TlsContext::verifyPinned(X509_STORE_CTX *store, void *arg) {
    auto *self = static_cast<TlsContext *>(arg);
    X509 *leaf = X509_STORE_CTX_get0_cert(store);
    if (!self->settings_.authorized->machineOf(leaf).empty()) return 1;
    // The error set here is what handshake later reads with SSL_get_verify_result to explain the
    // refusal.
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
    return 0;
}

TlsTransport::TlsTransport(int fd, std::shared_ptr<TlsContext> context, bool server,
                           const string &host)
    : fd_(fd), context_(std::move(context)), server_(server), host_(host) {}

// SSL_free does not close a descriptor given by SSL_set_fd, so the transport closes it itself. The
// context goes last, as a member, after the SSL object that uses it.
TlsTransport::~TlsTransport() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
}

int TlsTransport::handshake(string &why) {
    ssl_ = SSL_new(context_->ctx());
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
        why = opensslError();
        return 0;
    }
    if (server_)
        SSL_set_accept_state(ssl_);
    else
        SSL_set_connect_state(ssl_);
    // The handshake needs a non-blocking descriptor to keep its deadline; the flags found here are
    // put back after the loop, whether it succeeded or not.
    int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
        why = strerror(errno);
        return 0;
    }
    // One deadline covers the whole handshake, however many rounds it takes: with 10000 ms allowed
    // and 4000 spent, the next poll waits at most 6000. A peer sending a byte at a time gains
    // nothing.
    long long deadline = nowMs() + context_->settings().handshakeTimeoutMs;
    int done = 0;
    for (;;) {
        int rc;
        {
            NoSigpipe guard;
            rc = SSL_do_handshake(ssl_);
        }
        if (rc == 1) {
            done = 1;
            break;
        }
        int err = SSL_get_error(ssl_, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            long verify = SSL_get_verify_result(ssl_);
            why = verify != X509_V_OK ? string(X509_verify_cert_error_string(verify))
                                      : opensslError();
            break;
        }
        long long left = deadline - nowMs();
        if (left <= 0) {
            why = "the handshake timed out";
            break;
        }
        pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        // An interrupted or expired poll is not an error here. The loop tries the handshake once
        // more, and the check of the time left ends it.
        if (ready < 0 && errno != EINTR) {
            why = strerror(errno);
            break;
        }
    }
    if (fcntl(fd_, F_SETFL, flags) < 0 && done) {
        why = strerror(errno);
        done = 0;
    }
    return done;
}

// Turns the certificate into a machine name and applies the rule for this side: a server asks
// machineKnown, when set, and a client compares the name with the host it wanted. identity_ is
// filled in only after that. The certificate is borrowed from ssl_ and must not be freed.
int TlsTransport::verifyPeer(string &why) {
    X509 *cert = SSL_get0_peer_certificate(ssl_);
    string machine = context_->settings().authorized->machineOf(cert);
    if (machine.empty()) {
        why = "the peer's certificate is not in the authorized keys";
        return 0;
    }
    if (server_) {
        const auto &known = context_->settings().machineKnown;
        if (known && !known(machine)) {
            why = string("the machine ") + machine + " is not a configured machine";
            return 0;
        }
    } else if (!provedHostMatches(host_, machine)) {
        why = string("the certificate proves ") + machine + ", not " + host_;
        return 0;
    }
    identity_.source = PeerIdentity::Source::Machine;
    identity_.machine = machine;
    return 1;
}

// Calling it again after success answers 1 without touching the connection.
int TlsTransport::establish() {
    if (identity_.proved()) return 1;
    if (ssl_) return 0;  // a failed attempt is not repeated
    string why;
    if (handshake(why) && verifyPeer(why)) {
        // From now on no call waits inside OpenSSL: a read or write that
        // would wait for the peer waits in waitForPeer.
        int flags = fcntl(fd_, F_GETFL);
        if (flags >= 0 && fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0) return 1;
        why = strerror(errno);
        // The peer was already proved at this point, so the identity is cleared to make read and
        // write refuse the connection.
        identity_ = PeerIdentity();
    }
    dprintfx(D::ALWAYS, "%s: Authentication of %s on fd %d failed: %s.\n", programName(),
             server_ ? "a connecting machine" : host_.c_str(), fd_, why.c_str());
    shutdown();
    return 0;
}

// Answers the bytes received, which may be fewer than n, 0 when the peer closed the TLS session
// properly, and -1 for an error, a time-out or an unproved peer.
long TlsTransport::read(void *buf, long n) {
    if (!identity_.proved()) return -1;
    int want = n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
    for (;;) {
        if (!withinDeadline()) return -1;
        int got = SSL_read(ssl_, buf, want);
        if (got > 0) {
            noteArrival();
            return got;
        }
        int err = SSL_get_error(ssl_, got);
        ERR_clear_error();
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
        if (wouldWait(err) && waitForPeer(fd_, waitEvents(err), timeoutMs(fd_, SO_RCVTIMEO)) > 0)
            continue;
        return -1;
    }
}

// Answers the full count or -1, never a partial count, so after -1 the caller cannot tell how much
// was sent. Requests above INT32_MAX go out in several chunks because SSL_write takes an int.
long TlsTransport::write(const void *buf, long n) {
    if (!identity_.proved()) return -1;
    const char *p = static_cast<const char *>(buf);
    long done = 0;
    NoSigpipe guard;
    while (done < n) {
        long left = n - done;
        int chunk = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
        if (!withinDeadline()) return -1;
        int put = SSL_write(ssl_, p + done, chunk);
        if (put <= 0) {
            int err = SSL_get_error(ssl_, put);
            ERR_clear_error();
            if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
            // The retry repeats the same arguments, as OpenSSL requires.
            if (wouldWait(err) &&
                waitForPeer(fd_, waitEvents(err), timeoutMs(fd_, SO_SNDTIMEO)) > 0)
                continue;
            return -1;
        }
        done += put;
    }
    return done;
}

// Ends traffic in both directions but leaves the descriptor open until the destructor, so its
// number cannot be reused while this object still holds it.
void TlsTransport::shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// The transport owns fd from here on and closes it. The host stays empty because the accepting
// side does not compare names.
std::unique_ptr<Transport> TlsGuard::accepted(int fd) {
    return std::make_unique<TlsTransport>(fd, context_, true, string());
}

// A null host becomes an empty one, for which provedHostMatches accepts any authorized machine.
std::unique_ptr<Transport> TlsGuard::connected(int fd, const char *host) {
    return std::make_unique<TlsTransport>(fd, context_, false, string(host ? host : ""));
}
