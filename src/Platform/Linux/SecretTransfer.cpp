/*
 * Seals and opens secrets for one Secret Service session: a plain transfer passes bytes through
 * unchanged, an aes128 one runs AES-128-CBC with PKCS#7 padding through libcrypto's EVP interface,
 * with a fresh random IV for each seal. The key lives only in the transfer object: a move copies
 * it and then cleanses the source's copy, and the destructor cleanses it as well.
 */
#include "Platform/Linux/SecretTransfer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace {

// The AES block size: both the IV length and the unit that padding and ciphertext lengths come in.
constexpr int blockSize = 16;

// Lets unique_ptr free the cipher context on every return path of seal and open, early failures
// included.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* bytes(const QByteArray& array)
{
    return reinterpret_cast<const unsigned char*>(array.constData());
}

unsigned char* bytes(QByteArray& array)
{
    return reinterpret_cast<unsigned char*>(array.data());
}

} // namespace

SecretTransfer SecretTransfer::plain()
{
    return SecretTransfer();
}

SecretTransfer SecretTransfer::aes128(const std::array<unsigned char, 16>& key)
{
    SecretTransfer transfer;
    transfer.m_plain = false;
    transfer.m_key = key;
    return transfer;
}

// The source keeps its mode, but its key bytes are cleansed, so only this object holds the key
// afterwards.
SecretTransfer::SecretTransfer(SecretTransfer&& other) noexcept
    : m_plain(other.m_plain), m_key(other.m_key)
{
    other.wipe();
}

SecretTransfer& SecretTransfer::operator=(SecretTransfer&& other) noexcept
{
    // A self-move must not wipe the key it is about to keep.
    if (this != &other) {
        m_plain = other.m_plain;
        m_key = other.m_key;
        other.wipe();
    }
    return *this;
}

SecretTransfer::~SecretTransfer()
{
    wipe();
}

void SecretTransfer::wipe()
{
    OPENSSL_cleanse(m_key.data(), m_key.size());
}

std::optional<SecretTransfer::Sealed> SecretTransfer::seal(const QByteArray& secret) const
{
    if (m_plain)
        return Sealed{{}, secret};
    QByteArray iv(blockSize, Qt::Uninitialized);
    if (RAND_bytes(bytes(iv), blockSize) != 1)
        return std::nullopt;
    const CipherContext context(EVP_CIPHER_CTX_new());
    // Padding always adds between one byte and a whole block.
    QByteArray sealed(secret.size() + blockSize, Qt::Uninitialized);
    int written = 0;
    int last = 0;
    // Any failing step, including a context that could not be allocated, yields nothing rather
    // than a partial ciphertext.
    if (!context ||
        EVP_EncryptInit_ex2(context.get(), EVP_aes_128_cbc(), m_key.data(), bytes(iv), nullptr) !=
            1 ||
        EVP_EncryptUpdate(context.get(), bytes(sealed), &written, bytes(secret),
                          static_cast<int>(secret.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), bytes(sealed) + written, &last) != 1)
        return std::nullopt;
    // Example: a 5-byte secret leaves 0 bytes from Update and 16 from Final, so 21 are reserved
    // and 16 kept; a 16-byte secret gives 16 plus a whole block of padding, so 32.
    sealed.truncate(written + last);
    return Sealed{iv, sealed};
}

std::optional<QByteArray> SecretTransfer::open(const QByteArray& parameters,
                                               const QByteArray& value) const
{
    if (m_plain)
        return value;
    // CBC output is always one or more whole blocks and the IV is exactly one block, so anything
    // else is refused before libcrypto sees it.
    if (parameters.size() != blockSize || value.isEmpty() || value.size() % blockSize != 0)
        return std::nullopt;
    const CipherContext context(EVP_CIPHER_CTX_new());
    // Plaintext is never longer than its ciphertext, so the value's size is room enough.
    QByteArray secret(value.size(), Qt::Uninitialized);
    int written = 0;
    int last = 0;
    if (!context ||
        EVP_DecryptInit_ex2(context.get(), EVP_aes_128_cbc(), m_key.data(), bytes(parameters),
                            nullptr) != 1 ||
        EVP_DecryptUpdate(context.get(), bytes(secret), &written, bytes(value),
                          static_cast<int>(value.size())) != 1 ||
        EVP_DecryptFinal_ex(context.get(), bytes(secret) + written, &last) != 1) {
        // What was decrypted before the padding turned out wrong is still a secret.
        OPENSSL_cleanse(secret.data(), static_cast<size_t>(secret.size()));
        return std::nullopt;
    }
    // Drops the space the padding occupied; with a 32-byte value holding a 16-byte secret, 16
    // bytes remain.
    secret.truncate(written + last);
    return secret;
}
