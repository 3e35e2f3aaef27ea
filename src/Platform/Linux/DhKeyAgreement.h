#pragma once

#include "Platform/Linux/SecretTransfer.h"

#include <QByteArray>

#include <memory>
#include <optional>

struct evp_pkey_st;

/**
 * This side of the Diffie-Hellman agreement that opens a "dh-ietf1024-sha256-aes128-cbc-pkcs7"
 * session: the 1024-bit MODP group of RFC 2409 with generator 2, and the transfer key drawn
 * from the shared secret with HKDF-SHA256 (no salt, empty info). The private key stays inside
 * libcrypto and is wiped with it.
 */
class DhKeyAgreement {
public:
    /** A fresh key pair; nothing when libcrypto cannot make one. */
    static std::optional<DhKeyAgreement> generate();

    /** The key pair of a known private key (big-endian), for checks against known answers. */
    static std::optional<DhKeyAgreement> fromPrivateKey(const QByteArray& privateKey);

    DhKeyAgreement(DhKeyAgreement&&) noexcept;
    DhKeyAgreement& operator=(DhKeyAgreement&&) noexcept;
    ~DhKeyAgreement();

    /** The public key to send, big-endian without leading zero bytes. */
    [[nodiscard]] QByteArray publicKey() const;

    /**
     * The transfer keyed by the service's public key (big-endian); nothing for a key that is
     * not one of the group (0, 1, p - 1 or beyond, or longer than the prime).
     */
    [[nodiscard]] std::optional<SecretTransfer> agree(const QByteArray& peerPublicKey) const;

private:
    struct KeyFree {
        void operator()(evp_pkey_st* key) const;
    };
    explicit DhKeyAgreement(evp_pkey_st* key);

    std::unique_ptr<evp_pkey_st, KeyFree> m_key;
};
