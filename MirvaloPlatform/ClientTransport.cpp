/*
 * Carries out the steps of opening a client connection: resolve gives the endpoints that connect
 * tries, and for TLS the context's trust settings and the expected peer name must be in place
 * before the handshake starts. Failed lookups and connections become HttpError with the kind of
 * the step.
 */
#include "MirvaloPlatform/ClientTransport.h"

#include <openssl/x509v3.h>

namespace mirvalo::transport {

namespace asio = boost::asio;

std::string hostForHeader(const HttpURL& url, bool withPort)
{
    // Host and port are held apart, so a colon marks an IPv6 literal: "::1" with port "8080" gives
    // "[::1]:8080".
    const bool v6 = url.host.find(':') != std::string::npos;
    std::string out = v6 ? "[" + url.host + "]" : url.host;
    if (withPort) out += ":" + url.port;
    return out;
}

Awaitable<tcp::resolver::results_type> resolve(tcp::resolver& resolver, const HttpURL& url)
{
    try {
        co_return co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable);
    } catch (const boost::system::system_error& error) {
        throw HttpError(HttpError::Kind::resolve, "no se pudo resolver " + url.host + ": " + error.code().message());
    }
}

Awaitable<void> connect(boost::beast::tcp_stream& stream, const tcp::resolver::results_type& endpoints,
    const HttpURL& url, const bool& aborted)
{
    try {
        co_await stream.async_connect(endpoints, asio::use_awaitable);
    } catch (const boost::system::system_error& error) {
        // The flag is a reference read after the wait, so it must outlive the coroutine.
        if (aborted) throw CancelledError();
        throw HttpError(HttpError::Kind::connect,
            "no se pudo conectar con " + url.host + ":" + url.port + ": " + error.code().message());
    }
}

void trustSystemCertificates(asio::ssl::context& context)
{
    context.set_default_verify_paths();
    context.set_verify_mode(asio::ssl::verify_peer);
}

void expectPeerNamed(SSL* ssl, const HttpURL& url)
{
    X509_VERIFY_PARAM* check = SSL_get0_param(ssl);
    // An address is matched against the certificate's IP entries; SNI does not admit literal
    // addresses.
    if (url.hostIsAddress()) {
        X509_VERIFY_PARAM_set1_ip_asc(check, url.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, url.host.c_str());
        X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(check, url.host.c_str(), 0);
    }
}

std::string tlsFailureDetail(SSL* ssl, const boost::system::error_code& error)
{
    const long verdict = SSL_get_verify_result(ssl);
    // X509_V_OK here means that the failure lay elsewhere, so the handshake's own error is told.
    if (verdict != X509_V_OK) return X509_verify_cert_error_string(verdict);
    return error.message();
}

} // namespace mirvalo::transport
