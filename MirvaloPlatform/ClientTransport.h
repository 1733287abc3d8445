#pragma once

// The opening of a client connection that HttpClient and WebSocketClient share: name lookup, TCP connection
// and, for "https" and "wss", the TLS handshake with the system's certificate checks. Private to
// MirvaloPlatform's sources: it brings Asio and OpenSSL with it.

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <openssl/ssl.h>

#include "MirvaloPlatform/HttpClient.h"
#include "MirvaloRuntime/CancelledError.h"

namespace mirvalo::transport {

using tcp = boost::asio::ip::tcp;

// The host as a Host header names it: an IPv6 literal in brackets, the port when asked for.
std::string hostForHeader(const HttpURL& url, bool withPort);

// The URL's host looked up; throws HttpError resolve.
Awaitable<tcp::resolver::results_type> resolve(tcp::resolver& resolver, const HttpURL& url);

// Connects to the first endpoint that answers; throws HttpError connect, or CancelledError once `aborted` is
// set.
Awaitable<void> connect(boost::beast::tcp_stream& stream, const tcp::resolver::results_type& endpoints,
    const HttpURL& url, const bool& aborted);

// Loads the system's trust store into `context` and asks for the peer's certificate.
void trustSystemCertificates(boost::asio::ssl::context& context);

// Sends the URL's host as SNI (a name only) and makes the handshake check that the certificate names it.
void expectPeerNamed(SSL* ssl, const HttpURL& url);

// The peer's certificate failure when there is one: OpenSSL's handshake error says only "certificate verify
// failed".
std::string tlsFailureDetail(SSL* ssl, const boost::system::error_code& error);

// The client's TLS handshake over a connected stream (asio::ssl::stream or beast::ssl_stream); throws
// HttpError tls, or CancelledError once `aborted` is set.
template <class SecureStream>
Awaitable<void> handshake(SecureStream& stream, const HttpURL& url, const bool& aborted)
{
    expectPeerNamed(stream.native_handle(), url);
    try {
        co_await stream.async_handshake(boost::asio::ssl::stream_base::client, boost::asio::use_awaitable);
    } catch (const boost::system::system_error& error) {
        if (aborted) throw CancelledError();
        throw HttpError(HttpError::Kind::tls,
            "falló la conexión TLS con " + url.host + ": " + tlsFailureDetail(stream.native_handle(), error.code()));
    }
}

} // namespace mirvalo::transport
