#include "platform/httpclient/tls_session.h"

namespace platform::httpclient {

namespace {

// The slot of a connection's holder in its SSL's application data; made
// once, the first time any connection needs it.
int holderIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

void TlsSessionHolder::reportSessionsOf(SSL_CTX* context) {
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, &TlsSessionHolder::onNewSession);
}

void TlsSessionHolder::attach(SSL* ssl) {
    if (SSL_set_ex_data(ssl, holderIndex(), this) != 1) return;
    std::unique_ptr<SSL_SESSION, Free> offered;
    {
        std::lock_guard lock(mutex_);
        if (session_ && SSL_SESSION_is_resumable(session_.get()) == 1) offered.reset(SSL_SESSION_dup(session_.get()));
    }
    // SSL_set_session takes a reference of its own.
    if (offered && SSL_set_session(ssl, offered.get()) != 1) forget();
}

void TlsSessionHolder::forget() {
    std::lock_guard lock(mutex_);
    session_.reset();
}

int TlsSessionHolder::onNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* holder = static_cast<TlsSessionHolder*>(SSL_get_ex_data(ssl, holderIndex()));
    if (holder != nullptr) holder->keep(session);
    return 0;  // the reference passed in stays OpenSSL's
}

void TlsSessionHolder::keep(SSL_SESSION* session) {
    std::unique_ptr<SSL_SESSION, Free> copy(SSL_SESSION_dup(session));
    if (!copy || SSL_SESSION_is_resumable(copy.get()) != 1) return;
    std::lock_guard lock(mutex_);
    session_.swap(copy);
}

}  // namespace platform::httpclient
