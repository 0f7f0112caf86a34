#include "SipTls.h"

#include "NetText.h"
#include "SipLog.h"

#include <QFile>
#include <QHostAddress>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

const char *const SipTls::Tls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-CHACHA20-POLY1305";

namespace {

// libre's transports share one context between the connections others open to us and the
// ones we open: the context verifies the far end as a client does, and each connection
// accepted is told at its ClientHello whether to ask for a certificate at all.
int verify(int ok, X509_STORE_CTX *store)
{
    if (!ok) {
        char subject[256] = {};
        if (X509 *cert = X509_STORE_CTX_get_current_cert(store))
            X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
        qCWarning(lcSip).noquote() << QStringLiteral("certificado TLS recusado (%1): %2")
                                          .arg(NetText::printable(subject, qstrlen(subject)),
                                               QString::fromLatin1(
                                                   X509_verify_cert_error_string(X509_STORE_CTX_get_error(store))));
    }
    return ok;
}

// Who connects to the board is judged by [sip] allow and the digest; by a certificate too
// only when tls_verify_clients says so, and then it must have one.
int serverHello(SSL *ssl, int *, void *arg)
{
    const bool clients = arg != nullptr;
    SSL_set_verify(ssl, clients ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_NONE,
                   clients ? &verify : nullptr);
    return SSL_CLIENT_HELLO_SUCCESS;
}

} // namespace

namespace SipTls {

tls *make(const Options &options, QString *error)
{
    const auto fail = [error](tls *made, const QString &why) -> tls * {
        mem_deref(made);
        if (error)
            *error = why;
        return nullptr;
    };
    tls *t = nullptr;
    int err = tls_alloc(&t, TLS_METHOD_SSLV23, nullptr, nullptr);
    if (err)
        return fail(nullptr, QStringLiteral("TLS: %1").arg(NetText::error(err)));
    if (!options.certificate.isEmpty()) {
        QFile cert(options.certificate), key(options.key);
        if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
            return fail(t, QStringLiteral("TLS: %1 ou %2 ilegível").arg(options.certificate, options.key));
        const QByteArray certPem = cert.readAll(), keyPem = key.readAll();
        err = tls_set_certificate_pem(t, certPem.constData(), std::size_t(certPem.size()), keyPem.constData(),
                                      std::size_t(keyPem.size()));
        if (err)
            return fail(t, QStringLiteral("TLS: o certificado %1 e a chave %2 não servem juntos")
                               .arg(options.certificate, options.key));
    }
    SSL_CTX *ctx = tls_openssl_context(t);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(ctx, Tls12Suites) != 1)
        return fail(t, QStringLiteral("TLS: as cifras da placa não existem nesta OpenSSL"));
    SSL_CTX_set_dh_auto(ctx, 1);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_client_hello_cb(ctx, &serverHello, options.verifyClients ? ctx : nullptr);
    if (!options.ca.isEmpty()) {
        if (tls_add_ca(t, options.ca.toLocal8Bit().constData()) != 0)
            return fail(t, QStringLiteral("TLS: a CA %1 não pôde ser lida").arg(options.ca));
        // Those asked for a certificate are told which CA it must lead to.
        if (options.verifyClients)
            SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(options.ca.toLocal8Bit().constData()));
    } else {
        SSL_CTX_set_default_verify_paths(ctx);
    }
    SSL_CTX_set_verify_depth(ctx, 8);
    if (options.verify) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &verify);
        if (!options.host.isEmpty()) {
            X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx);
            const QByteArray host = options.host.toUtf8();
            const bool address = !QHostAddress(options.host).isNull();
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            const int set = address ? X509_VERIFY_PARAM_set1_ip_asc(param, host.constData())
                                    : X509_VERIFY_PARAM_set1_host(param, host.constData(), std::size_t(host.size()));
            if (set != 1)
                return fail(t, QStringLiteral("TLS: %1 não é um nome que um certificado possa ter").arg(options.host));
        }
    }
    return t;
}

} // namespace SipTls
