/*
 * Runs Diffie-Hellman over the RFC 2409 1024-bit prime with generator 2, using OpenSSL 3's EVP and
 * parameter-builder APIs. Each OpenSSL object is held by a unique_ptr alias whose deleter calls
 * the matching free function, so every early return releases what was made. groupKey builds a DH
 * key from the prime and generator, plus a public and private number when they are given. generate
 * and fromPrivateKey use it to make the key this object owns, and agree uses it to wrap the peer's
 * number. agree then derives the 128-byte shared secret and hands it to transferFrom, which turns
 * it into an AES-128 key with HKDF-SHA256.
 */
#include "Platform/Linux/DhKeyAgreement.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <array>

namespace {

// Turns a C free function into a stateless deleter type for unique_ptr; each alias below pairs an
// OpenSSL type with its free function.
template <typename T, void (*release)(T*)> struct Release {
    void operator()(T* object) const { release(object); }
};
using BigNumber = std::unique_ptr<BIGNUM, Release<BIGNUM, BN_clear_free>>;
using Key = std::unique_ptr<EVP_PKEY, Release<EVP_PKEY, EVP_PKEY_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Release<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Release<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Release<OSSL_PARAM, OSSL_PARAM_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Release<EVP_KDF, EVP_KDF_free>>;
using KdfContext = std::unique_ptr<EVP_KDF_CTX, Release<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

// The prime's length in bytes: 1024 bits / 8 = 128. agree accepts a shared secret of exactly this
// length and no other.
constexpr std::size_t primeBytes = 128;

// Returns generator 2 as a BIGNUM. The pointer is empty when allocation or setting the value
// fails, and every caller checks for that.
BigNumber generator()
{
    BigNumber two(BN_new());
    if (two && BN_set_word(two.get(), 2) != 1)
        two.reset();
    return two;
}

// Reads the bytes as an unsigned big-endian number; for example, bytes 01 00 give 256. An
// allocation failure gives an empty pointer.
BigNumber fromBigEndian(const QByteArray& bytes)
{
    return BigNumber(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.constData()),
                               static_cast<int>(bytes.size()), nullptr));
}

/** A key of the group: its domain parameters alone (selection), with a public key, or a pair. */
Key groupKey(int selection, const BIGNUM* publicKey = nullptr, const BIGNUM* privateKey = nullptr)
{
    // Any failure to make or push a value gives an empty key. The public and private numbers are
    // pushed only when given, and together with selection they decide whether a parameter-only
    // key, a public key or a pair comes out.
    const BigNumber prime(BN_get_rfc2409_prime_1024(nullptr));
    const BigNumber two = generator();
    const ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (!prime || !two || !builder ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_FFC_P, prime.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_FFC_G, two.get()) != 1 ||
        (publicKey &&
         OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey) != 1) ||
        (privateKey &&
         OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, privateKey) != 1))
        return nullptr;
    const Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    // Creates a "DH" context by name, in the default library context with default properties.
    const KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* key = nullptr;
    // EVP_PKEY_fromdata hands over a new key, which Key then owns. selection tells OpenSSL which
    // parts of params (the parameters, the public key or the pair) to take.
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, selection, params.get()) != 1)
        return nullptr;
    return Key(key);
}

/** HKDF-SHA256 of the shared secret, no salt and empty info, to the transfer's key. */
std::optional<SecretTransfer> transferFrom(unsigned char* shared, std::size_t length)
{
    // Fetches HKDF from the default library context. When the fetch fails, no context is made and
    // nothing is returned.
    const Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    const KdfContext context(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (!context)
        return std::nullopt;
    // The array is non-const because OSSL_PARAM_construct_utf8_string takes char*. The size 0
    // makes OpenSSL take the length from the string.
    char digest[] = "SHA256";
    // No salt or info parameter is set, so HKDF runs with both empty, and the shared secret is the
    // input key material.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared, length),
        OSSL_PARAM_construct_end(),
    };
    // 16 bytes is the AES-128 key length.
    std::array<unsigned char, 16> key{};
    std::optional<SecretTransfer> transfer;
    if (EVP_KDF_derive(context.get(), key.data(), key.size(), params) == 1)
        transfer.emplace(SecretTransfer::aes128(key));
    // The derived key is wiped on both paths before returning.
    OPENSSL_cleanse(key.data(), key.size());
    return transfer;
}

} // namespace

// Defined out of line so the header needs only the forward-declared evp_pkey_st.
void DhKeyAgreement::KeyFree::operator()(evp_pkey_st* key) const
{
    EVP_PKEY_free(key);
}

// Takes ownership of a key made by generate or fromPrivateKey.
DhKeyAgreement::DhKeyAgreement(evp_pkey_st* key) : m_key(key) {}
DhKeyAgreement::DhKeyAgreement(DhKeyAgreement&&) noexcept = default;
DhKeyAgreement& DhKeyAgreement::operator=(DhKeyAgreement&&) noexcept = default;
DhKeyAgreement::~DhKeyAgreement() = default;

// Builds a parameter-only key of the group, then has OpenSSL generate a fresh pair from it. Any
// failed step gives nothing.
std::optional<DhKeyAgreement> DhKeyAgreement::generate()
{
    const Key domain = groupKey(EVP_PKEY_KEY_PARAMETERS);
    const KeyContext context(domain ? EVP_PKEY_CTX_new_from_pkey(nullptr, domain.get(), nullptr)
                                    : nullptr);
    EVP_PKEY* key = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_keygen(context.get(), &key) != 1)
        return std::nullopt;
    return DhKeyAgreement(key);
}

// Rebuilds the pair from a known private number by computing the public number as 2^priv mod p.
// For example, the private key bytes 03 give the public key 8.
std::optional<DhKeyAgreement> DhKeyAgreement::fromPrivateKey(const QByteArray& privateKey)
{
    const BigNumber priv = fromBigEndian(privateKey);
    const BigNumber prime(BN_get_rfc2409_prime_1024(nullptr));
    const BigNumber two = generator();
    const BigNumber pub(BN_new());
    // BN_mod_exp needs a scratch context. It is freed on both paths before the result is checked.
    BN_CTX* scratch = BN_CTX_new();
    const bool computed = priv && prime && two && pub && scratch &&
                          BN_mod_exp(pub.get(), two.get(), priv.get(), prime.get(), scratch) == 1;
    BN_CTX_free(scratch);
    if (!computed)
        return std::nullopt;
    Key key = groupKey(EVP_PKEY_KEYPAIR, pub.get(), priv.get());
    if (!key)
        return std::nullopt;
    return DhKeyAgreement(key.release());
}

// Reads the public number back out of the key. The result is an empty array when the number cannot
// be read.
QByteArray DhKeyAgreement::publicKey() const
{
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(m_key.get(), OSSL_PKEY_PARAM_PUB_KEY, &raw) != 1)
        return {};
    // EVP_PKEY_get_bn_param allocates the number; BigNumber takes it over and frees it.
    const BigNumber pub(raw);
    // BN_num_bytes gives the minimal length, so leading zero bytes are dropped; for example, a
    // public number of 256 gives bytes 01 00.
    QByteArray bytes(BN_num_bytes(pub.get()), Qt::Uninitialized);
    BN_bn2bin(pub.get(), reinterpret_cast<unsigned char*>(bytes.data()));
    return bytes;
}

// Wraps the peer's number as a public key of the same group, then derives the shared secret with
// this side's key. Any failed step gives nothing.
std::optional<SecretTransfer> DhKeyAgreement::agree(const QByteArray& peerPublicKey) const
{
    const BigNumber peerNumber = fromBigEndian(peerPublicKey);
    const Key peer = peerNumber ? groupKey(EVP_PKEY_PUBLIC_KEY, peerNumber.get()) : nullptr;
    const KeyContext context(peer ? EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr)
                                  : nullptr);
    // The peer's key is checked against the group here (1 < key < p - 1).
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_dh_pad(context.get(), 1) != 1 ||
        EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1)
        return std::nullopt;
    // The shared secret keeps its leading zero bytes: the service hashes all of the prime's
    // length.
    std::array<unsigned char, primeBytes> shared{};
    // length goes in as the buffer's capacity and comes back as the secret's length.
    std::size_t length = shared.size();
    std::optional<SecretTransfer> transfer;
    // With padding set, the secret fills all 128 bytes of the prime's length. Any other length
    // leaves the transfer empty.
    if (EVP_PKEY_derive(context.get(), shared.data(), &length) == 1 && length == primeBytes)
        transfer = transferFrom(shared.data(), length);
    // The whole buffer is wiped whether or not derivation succeeded.
    OPENSSL_cleanse(shared.data(), shared.size());
    return transfer;
}
