// The "dh-ietf1024-sha256-aes128-cbc-pkcs7" transfer: the agreement against answers computed
// independently (big integers, HMAC-SHA256 and AES of another implementation), and what opening
// does with values that were not sealed with the key.
#include "Platform/Linux/SecretTransfer.h"
#include "Platform/Linux/DhKeyAgreement.h"

#include <gtest/gtest.h>

namespace {

// Turns the hex literals below into raw bytes.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// The 1024-bit MODP group's prime (RFC 2409).
const QByteArray prime =
    hex("FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
        "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B"
        "0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF");

// One independently computed case: privateKey must yield publicKey, and agreeing with
// peerPublicKey must give the key under which sealed, with iv, opens to the 17-byte secret.
struct KnownAnswer {
    const char* name;
    QByteArray privateKey;
    QByteArray publicKey;
    QByteArray peerPublicKey;
    QByteArray iv;
    QByteArray sealed; // "keyring secret \0\xff" under the agreed key
};

const KnownAnswer knownAnswers[] = {
    {"a shared secret whose first byte is zero: hashed at the prime's full length",
     hex("1f2e825ce1158d003d9a0b2361aed09b824ca87fc2bfb637dd5bae2d26683447c10cc8af11dd4eabbd1fcfb9"
         "809823beb1e6ba3ad74de45321ad915a36b37523a53b4a3ee20463513755ac0ecd5e6a0a2edd70e34dc1d77c"
         "ffb7decc0c5d96cf7f265beda9cf0c26ef4243ed52566bf9d7c55a45f8d1a6e55e9b9b1325"),
     hex("a57ab5dbdb03665ecf2fbc207e80f75ff593c196f2422fac4e069a1cf6f86b937f1e17b18bee351be47168b6"
         "142e8d861869fd9a8a4865e029ffe328b8992113a39b87093c35d1b0a9cc86452c4aa8af61a7765b1ba66a8c"
         "e791cb538096394a9b8931ad389f8cb384bc0a03ce389542d82907493bd6bf3f9e40d9797391ccc3"),
     hex("9e444392ab92c0d187469f81b2c891ec1ee91ee4d5c1fea26572e78c1f3c87c4567a84e8101420d738ec004a"
         "edb33934f0c1938d48715111980bbbfe0bf2a00ec0c3962c8afdd86716775f54c0613703dd2778ccb13f2146"
         "4d03dcde146c2e5988c8c9499ce76c19fe7fcff4cca705d6bd61119280f7ae61925ed3fc3639cc4f"),
     hex("6e64d16470245e5e7fc8f6f62d5b276c"),
     hex("8046aafaf4b33404b28e863b5531b9432259a8933ecdcc189118f5c8d0519a00")},
    {"a shared secret of full length",
     hex("bc1747242280caafc43069ba7bdaa03bd0cd8e7f4a344b5d1568c10c081cb1bab992d0160af30bdeb081084d"
         "a09b55ec257883c39c27eb5d110a89b24c1297e1e084adcfd6f910496ee8485f0a492f0a3ea05bcca1d6520c"
         "5196fb4c83281a1803328561313bcd5c71d41ddad2b2db7c0140ce68f1ed3d48c7141dfc4c"),
     hex("c0a0e68a3635fd191c21c8290272aac993f7ecac046ebe05b371a69a2408e617c1729036951a0ace390d0541"
         "9681f45c611e664d73e6e5b11274dcd9e426ea569267b6ffc6c39b2ef783402e960489f53ed453b336647049"
         "288b59f2fb3b48bb3f4b8197655371519f309a959be5e4d4b5987426860b0a821e996b61366ff6d4"),
     hex("b9928b546e2a0700fc49911d8632315f3dc7b23dc47f2fc6f98aa719915573f2871031dfafa0fb0741cfc4cf"
         "40cde00565742d59fe2ccb66a0f327b19b8e916d061013cca87aeee54ea3a41e3b037bd74c61c519bd12941f"
         "82c0ce0f57e14d36b188ba1aba61a1e5cc3706d176d0db8ce397f66397ab0193ab515f67fae9cf96"),
     hex("b3c210d798cca550e9e525ef6fe20af9"),
     hex("144b5ad952bdbbe9d96b4c0b74572adc5d2086799311f031a45fe6507e30bc0e")},
};

TEST(SecretTransferTest, TheAgreementGivesTheKnownPublicKeyAndKey)
{
    for (const KnownAnswer& answer : knownAnswers) {
        SCOPED_TRACE(answer.name);
        // fromPrivateKey fixes the private key, so the public key is deterministic; comparing hex
        // forms makes a mismatch print readably.
        const auto agreement = DhKeyAgreement::fromPrivateKey(answer.privateKey);
        ASSERT_TRUE(agreement);
        EXPECT_EQ(agreement->publicKey().toHex(), answer.publicKey.toHex());
        const auto transfer = agreement->agree(answer.peerPublicKey);
        ASSERT_TRUE(transfer);
        // open gives an optional; the expected value is built with its length because the secret
        // holds a NUL.
        EXPECT_EQ(transfer->open(answer.iv, answer.sealed),
                  QByteArray("keyring secret \0\xff", 17));
    }
}

TEST(SecretTransferTest, PeerKeysOutsideTheGroupAreRefused)
{
    // The prime's last byte is 0xff, so setting it to 0xfe gives p - 1.
    QByteArray primeMinusOne = prime;
    primeMinusOne.back() = '\xfe';
    const struct {
        const char* name;
        QByteArray key;
    } cases[] = {
        {"empty", {}},        {"zero", hex("00")},
        {"one", hex("0001")}, {"p - 1", primeMinusOne},
        {"p", prime},         {"longer than p", hex("01") + QByteArray(128, '\0')},
    };
    // One generated agreement is tried against each case: empty, 0, 1, p - 1, p, and 2^1024 (a
    // 0x01 byte then 128 zero bytes); every one must give an empty result.
    const auto agreement = DhKeyAgreement::generate();
    ASSERT_TRUE(agreement);
    for (const auto& c : cases)
        EXPECT_FALSE(agreement->agree(c.key)) << c.name;
}

TEST(SecretTransferTest, BothSidesAgreeAndSecretsOfAnyLengthComeThrough)
{
    const auto ours = DhKeyAgreement::generate();
    const auto theirs = DhKeyAgreement::generate();
    ASSERT_TRUE(ours && theirs);
    // Two independent generations give different public keys, and each side agrees with the
    // other's.
    EXPECT_NE(ours->publicKey(), theirs->publicKey());
    const auto sending = ours->agree(theirs->publicKey());
    const auto receiving = theirs->agree(ours->publicKey());
    ASSERT_TRUE(sending && receiving);

    QByteArray everyByte(256, Qt::Uninitialized);
    for (int i = 0; i < 256; ++i)
        everyByte[i] = static_cast<char>(i);
    for (const QByteArray& secret : {QByteArray(), QByteArray(15, 'a'), QByteArray(16, 'b'),
                                     QByteArray(17, 'c'), everyByte, everyByte.repeated(4)}) {
        SCOPED_TRACE(secret.size());
        // seal returns the IV as parameters and the ciphertext as value.
        const auto sealed = sending->seal(secret);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->parameters.size(), 16);
        // PKCS#7 always adds one to sixteen bytes, so the length is the next multiple of 16 above
        // the size: 0 gives 16, 15 gives 16, 16 gives 32, 17 gives 32, 256 gives 272.
        EXPECT_EQ(sealed->value.size(), (secret.size() / 16 + 1) * 16);
        EXPECT_EQ(receiving->open(sealed->parameters, sealed->value), secret);
        // A fresh IV each time: the same secret never looks the same twice.
        const auto again = sending->seal(secret);
        ASSERT_TRUE(again);
        EXPECT_NE(again->parameters, sealed->parameters);
        EXPECT_NE(again->value, sealed->value);
    }
}

TEST(SecretTransferTest, OpeningWhatWasNotSealedWithTheKeyGivesNothing)
{
    // The second known answer gives the key; the first answer's IV and value serve below as
    // something sealed under another key.
    const KnownAnswer& answer = knownAnswers[1];
    const auto transfer =
        DhKeyAgreement::fromPrivateKey(answer.privateKey)->agree(answer.peerPublicKey);
    ASSERT_TRUE(transfer);
    // A fixed IV, paired with the two crafted blocks below so that their decrypted last bytes come
    // out as stated.
    const QByteArray iv = hex("000102030405060708090a0b0c0d0e0f");
    const struct {
        const char* name;
        QByteArray parameters;
        QByteArray value;
    } cases[] = {
        {"no IV", {}, answer.sealed},
        {"an IV short of a block", answer.iv.left(15), answer.sealed},
        {"an IV longer than a block", answer.iv + '\0', answer.sealed},
        {"no value", answer.iv, {}},
        {"a value short of a block", answer.iv, answer.sealed.left(15)},
        {"a value of a block and a byte", answer.iv, answer.sealed.left(17)},
        // Blocks of this key whose last byte, once decrypted, is no padding: 0x00 and 0x11.
        {"padding of zero", iv, hex("01622ea48548cfdb14a5c2a54d5e2340")},
        {"padding longer than a block", iv, hex("d1e7cd646944055de5be09cdf547aa69")},
        {"sealed under another key", knownAnswers[0].iv, knownAnswers[0].sealed},
    };
    // Each malformed or foreign input must give std::nullopt, never some other bytes.
    for (const auto& c : cases)
        EXPECT_EQ(transfer->open(c.parameters, c.value), std::nullopt) << c.name;
}

TEST(SecretTransferTest, PlainSendsTheSecretAsItIs)
{
    // The plain transfer carries no IV: seal returns the secret unchanged with empty parameters,
    // and open with empty parameters returns it as given.
    const SecretTransfer plain = SecretTransfer::plain();
    const QByteArray secret("\x00\xff plain", 8);
    const auto sealed = plain.seal(secret);
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(sealed->parameters.isEmpty());
    EXPECT_EQ(sealed->value, secret);
    EXPECT_EQ(plain.open({}, secret), secret);
}

} // namespace
