#pragma once
// The TLS session last established with one origin, so that the next
// connection there resumes it (an abbreviated handshake: no certificate
// chain, no key exchange signature) instead of shaking hands in full. This
// is what keeps a connection per tenant cheap.
//
// Sessions reach the holder through the context's new-session callback,
// which OpenSSL calls whenever a session becomes resumable: at the end of a
// TLS 1.2 handshake, and for TLS 1.3 each time a NewSessionTicket arrives
// after it (SSL_get1_session right after the handshake would give a session
// without a ticket). The holder keeps a copy, never the connection's own
// object, and offers each new connection a copy of its own: OpenSSL marks a
// connection's session not resumable when the connection is freed without a
// close_notify, which is how pooled connections end.

#include <openssl/ssl.h>

#include <memory>
#include <mutex>

namespace platform::httpclient {

class TlsSessionHolder {
public:
    TlsSessionHolder() = default;
    TlsSessionHolder(const TlsSessionHolder&) = delete;
    TlsSessionHolder& operator=(const TlsSessionHolder&) = delete;

    // Before the handshake: `ssl`'s new sessions come here (the holder
    // must outlive `ssl`), and it resumes the session held, if any.
    void attach(SSL* ssl);
    // After a failed handshake: the session offered may be why.
    void forget();

    // For the client context: makes it report new sessions to the holder
    // attached to each connection, and keep none of its own.
    static void reportSessionsOf(SSL_CTX* context);

private:
    static int onNewSession(SSL* ssl, SSL_SESSION* session);
    void keep(SSL_SESSION* session);

    struct Free {
        void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
    };
    // A connection's handshake may end on any thread that runs the context.
    mutable std::mutex mutex_;
    std::unique_ptr<SSL_SESSION, Free> session_;
};

}  // namespace platform::httpclient
