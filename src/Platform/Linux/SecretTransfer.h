#pragma once

#include <QByteArray>

#include <array>
#include <optional>

/**
 * How secrets travel between this process and the Secret Service within one session: as they
 * are ("plain"), or under the AES-128 key agreed when the session was opened
 * ("dh-ietf1024-sha256-aes128-cbc-pkcs7": CBC with PKCS#7 padding, a fresh random IV per secret
 * sent as its parameters). The key is wiped when the transfer ends.
 */
class SecretTransfer {
public:
    /** A secret as sent over the bus: its parameters (the IV) and its value. */
    struct Sealed {
        QByteArray parameters;
        QByteArray value;
    };

    static SecretTransfer plain();
    static SecretTransfer aes128(const std::array<unsigned char, 16>& key);

    SecretTransfer(SecretTransfer&& other) noexcept;
    SecretTransfer& operator=(SecretTransfer&& other) noexcept;
    SecretTransfer(const SecretTransfer&) = delete;
    SecretTransfer& operator=(const SecretTransfer&) = delete;
    ~SecretTransfer();

    [[nodiscard]] bool isPlain() const { return m_plain; }

    /** Nothing when libcrypto fails (no randomness for the IV). */
    [[nodiscard]] std::optional<Sealed> seal(const QByteArray& secret) const;

    /**
     * The secret; nothing when the parameters or value cannot be what the service sealed with
     * this key (an IV that is not one block, a value that is not whole blocks, bad padding).
     */
    [[nodiscard]] std::optional<QByteArray> open(const QByteArray& parameters,
                                                 const QByteArray& value) const;

private:
    SecretTransfer() = default;
    void wipe();

    bool m_plain = true;
    std::array<unsigned char, 16> m_key{};
};
