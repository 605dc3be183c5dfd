// The server TLS context: UTF-16 file names to UTF-8, certificate loading
// with certificates made here at run time, and the expiry warning.
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "transport/tls.h"

namespace fs = std::filesystem;

namespace {

// Each byte becomes one UTF-16 unit of the same value, so ASCII text keeps its characters; the
// non-ASCII name test appends its non-ASCII part as a u"" literal instead.
std::u16string u16(const std::string &ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// Frees its key on destruction; the suite makes these with new in SetUpTestSuite and deletes them
// in TearDownTestSuite.
struct owned_key_t {
    EVP_PKEY *pkey = nullptr;
    explicit owned_key_t(EVP_PKEY *k) : pkey(k) {}
    ~owned_key_t() { EVP_PKEY_free(pkey); }
};

// A self-signed certificate valid from `from` to `to` seconds relative to now.
X509 *make_cert(EVP_PKEY *key, long from, long to, const char *cn = "localhost") {
    X509 *x = X509_new();
    // The version field counts from zero, so 2 makes an X.509 v3 certificate.
    X509_set_version(x, 2);
    // Each certificate made in the process gets the next serial number.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // X509_gmtime_adj offsets from the current time in seconds: from = -day makes the certificate
    // valid since 24 hours ago.
    X509_gmtime_adj(X509_getm_notBefore(x), from);
    X509_gmtime_adj(X509_getm_notAfter(x), to);
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    // Issuer equals subject and the certificate is signed with its own key, so it is self-signed.
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    return x;
}

// Writes the certificate, then the key (optionally encrypted) into one PEM file.
void write_pem(const fs::path &path, X509 *cert, EVP_PKEY *key, const char *passphrase = nullptr) {
    FILE *f = fopen(path.c_str(), "w");
    // ASSERT_NE in a void function returns from it, so a failed fopen writes nothing.
    ASSERT_NE(f, nullptr);
    if (cert) PEM_write_X509(f, cert);
    if (key) {
        // With a passphrase the key is written encrypted with AES-256-CBC; a null cipher writes it
        // in the clear.
        const EVP_CIPHER *cipher = passphrase ? EVP_aes_256_cbc() : nullptr;
        PEM_write_PrivateKey(f, key, cipher, (unsigned char *)passphrase,
                             passphrase ? int(strlen(passphrase)) : 0, nullptr, nullptr);
    }
    fclose(f);
}

// 86400 seconds.
constexpr long day = 24 * 3600;

struct TlsContext : ::testing::Test {
    // Shared by every test of the suite and generated once; rsa_weak's 1024 bits fall below
    // security level 2.
    static inline owned_key_t *ec = nullptr;
    static inline owned_key_t *ec_other = nullptr;
    static inline owned_key_t *rsa = nullptr;
    static inline owned_key_t *rsa_weak = nullptr;
    fs::path dir;
    std::string out;

    static void SetUpTestSuite() {
        ec = new owned_key_t(EVP_EC_gen("P-256"));
        ec_other = new owned_key_t(EVP_EC_gen("P-256"));
        rsa = new owned_key_t(EVP_RSA_gen(2048));
        rsa_weak = new owned_key_t(EVP_RSA_gen(1024));
    }
    static void TearDownTestSuite() {
        delete ec;
        delete ec_other;
        delete rsa;
        delete rsa_weak;
    }
    // Each test gets its own temporary directory and a fresh context; the printed setup output is
    // kept in `out`, and tls_ready 0 means no certificate has been loaded yet.
    void SetUp() override {
        char tmpl[] = "/tmp/relay-tls-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ::testing::internal::CaptureStdout();
        q_tls_t::tls_setup();
        out = ::testing::internal::GetCapturedStdout();
        ASSERT_NE(q_tls_t::tls_ctx, nullptr);
        ASSERT_EQ(q_tls_t::tls_ready, 0);
    }
    // Frees the context and clears the static state, so the next test's tls_setup starts from
    // nothing and tests outside the fixture find tls_ctx null.
    void TearDown() override {
        SSL_CTX_free(q_tls_t::tls_ctx);
        q_tls_t::tls_ctx = nullptr;
        q_tls_t::tls_ready = 0;
        fs::remove_all(dir);
    }

    // A PEM file with a certificate of `key` valid from..to, and `pem_key` as key.
    std::u16string pem(const std::string &name, EVP_PKEY *key, long from = -day, long to = 30 * day,
                       EVP_PKEY *pem_key = nullptr) {
        // The certificate always carries `key`; a different pem_key writes a certificate and key
        // that do not match.
        X509 *x = make_cert(key, from, to);
        write_pem(dir / name, x, pem_key ? pem_key : key);
        X509_free(x);
        return u16((dir / name).string());
    }
    // write_pem puts certificate and key in one file, so the same name serves as both.
    int load(const std::u16string &cer) { return load(cer.c_str(), cer.c_str()); }
    int load(const char16_t *cer, const char16_t *key) {
        ::testing::internal::CaptureStdout();
        int r = q_tls_t::load_cer(cer, key);
        out = ::testing::internal::GetCapturedStdout();
        return r;
    }
    static int certificates_in_context() {
        // Steps from the first certificate to the next until the call stops returning 1; one RSA
        // and one EC certificate count 2.
        int n = 0;
        for (long r = SSL_CTX_set_current_cert(q_tls_t::tls_ctx, SSL_CERT_SET_FIRST); r == 1;
             r = SSL_CTX_set_current_cert(q_tls_t::tls_ctx, SSL_CERT_SET_NEXT))
            ++n;
        return n;
    }
};

} // namespace

TEST_F(TlsContext, SetupPrintsTheVersionAndSetsTheProtocolChoices) {
    EXPECT_EQ(out, std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n");
    EXPECT_EQ(SSL_CTX_get_min_proto_version(q_tls_t::tls_ctx), TLS1_2_VERSION);
    // A maximum of 0 sets no upper version bound.
    EXPECT_EQ(SSL_CTX_get_max_proto_version(q_tls_t::tls_ctx), 0);
    EXPECT_EQ(SSL_CTX_get_security_level(q_tls_t::tls_ctx), 2);
    EXPECT_NE(SSL_CTX_get_options(q_tls_t::tls_ctx) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);
    // The TLS 1.3 suites first, in the relay's order, then only strong 1.2 ones.
    STACK_OF(SSL_CIPHER) *ciphers = SSL_CTX_get_ciphers(q_tls_t::tls_ctx);
    ASSERT_GE(sk_SSL_CIPHER_num(ciphers), 3);
    EXPECT_STREQ(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, 0)),
                 "TLS_CHACHA20_POLY1305_SHA256");
    EXPECT_STREQ(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, 1)), "TLS_AES_256_GCM_SHA384");
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        std::string name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
        EXPECT_EQ(name.find("AES128"), std::string::npos) << name;
        EXPECT_EQ(name.find("CAMELLIA"), std::string::npos) << name;
    }
}

TEST_F(TlsContext, LoadsAMatchingPairSilently) {
    // A good pair loads without printing anything and turns TLS on.
    EXPECT_EQ(load(pem("relay.pem", rsa->pkey)), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(q_tls_t::tls_ready, 1);
    // A null name keeps the stored one.
    EXPECT_EQ(load(nullptr, nullptr), 0);
}

TEST_F(TlsContext, BadFilesFailSilentlyAndLeaveTlsOff) {
    X509 *x = make_cert(ec->pkey, -day, day);
    write_pem(dir / "cert-only.pem", x, nullptr);
    write_pem(dir / "encrypted.pem", x, ec->pkey, "secret");
    X509_free(x);
    // A PEM header and footer around text that is not base64.
    FILE *f = fopen((dir / "garbage.pem").c_str(), "w");
    fputs("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n", f);
    fclose(f);
    // Each case fails for a different reason; u"" is an empty name.
    const std::u16string cases[] = {
        u16((dir / "missing.pem").string()),
        u16((dir / "cert-only.pem").string()),
        u16((dir / "encrypted.pem").string()), // no passphrase is ever asked for
        u16((dir / "garbage.pem").string()),
        pem("other-key.pem", ec->pkey, -day, day, ec_other->pkey),
        pem("weak.pem", rsa_weak->pkey), // below security level 2
        u"",
    };
    for (auto &name : cases) {
        EXPECT_EQ(load(name), -1);
        EXPECT_EQ(out, "");
    }
    EXPECT_EQ(q_tls_t::tls_ready, 0);
    // Each failure must leave OpenSSL's error queue empty, not only report -1.
    EXPECT_EQ(ERR_peek_error(), 0u) << "failures leave no errors queued";
}

// A file that fails after a good one never spoils the certificate in use.
TEST_F(TlsContext, AFailingSecondFileKeepsTheFirstUsable) {
    ASSERT_EQ(load(pem("relay.pem", ec->pkey)), 0);
    X509 *first = SSL_CTX_get0_certificate(q_tls_t::tls_ctx);
    ASSERT_NE(first, nullptr);
    // The extra reference keeps the first certificate alive for the comparison even if the context
    // drops it; released at 948.
    X509_up_ref(first);
    // The certificate is ec_other's but the file's key is ec's, so the pair does not match.
    EXPECT_EQ(load(pem("relay-ec.pem", ec_other->pkey, -day, day, ec->pkey)), -1);
    EXPECT_EQ(q_tls_t::tls_ready, 1);
    EXPECT_EQ(SSL_CTX_check_private_key(q_tls_t::tls_ctx), 1);
    EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(q_tls_t::tls_ctx), first), 0);
    X509_free(first);
}

TEST_F(TlsContext, SecondFileJoinsTheFirstOrOnlyOneLoads) {
    // relay.pem does not exist yet, so this load fails and leaves TLS off.
    EXPECT_EQ(load(u16((dir / "relay.pem").string())), -1);
    EXPECT_EQ(load(pem("relay-ec.pem", ec->pkey)), 0);
    EXPECT_EQ(q_tls_t::tls_ready, 1);
    EXPECT_EQ(certificates_in_context(), 1);

    // Keys of two kinds: both certificates are held, one per kind.
    EXPECT_EQ(load(pem("relay.pem", rsa->pkey)), 0);
    // An RSA certificate joins the EC one instead of replacing it.
    EXPECT_EQ(certificates_in_context(), 2);
}

TEST_F(TlsContext, ExpiryWarning) {
    // from and to are seconds relative to now; the warning counts whole days since expiry, so 3
    // days 5 hours prints 3 and 2 hours prints 0, and the message ends with an empty line.
    struct {
        long from, to;
        const char *warning;
    } cases[] = {
        {-30 * day, -(3 * day + 5 * 3600), "certificate expired 3 days ago\n\n"},
        {-30 * day, -2 * 3600, "certificate expired 0 days ago\n\n"},
        {-30 * day, -(400 * day), "certificate expired 400 days ago\n\n"},
        {-day, 2 * 3600, ""}, // expires later today
        {-day, 30 * day, ""},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.to);
        // Distinct files per case: c0.pem, c1.pem and so on.
        std::string name = "c";
        name += std::to_string(n++);
        name += ".pem";
        EXPECT_EQ(load(pem(name, ec->pkey, c.from, c.to)), 0);
        EXPECT_EQ(out, c.warning);
        EXPECT_EQ(q_tls_t::tls_ready, 1); // an expired certificate is still served
    }
}

TEST_F(TlsContext, NamesOutsideAsciiReachTheLibraryAsUtf8) {
    const std::string utf8 = "rel\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x98\x80.pem"; // relé-€-😀.pem
    pem(utf8, ec->pkey);
    // The same name in UTF-16, with a character that needs a surrogate pair; the load finds the
    // file only if the conversion yields the same bytes written at 987.
    std::u16string name = u16(dir.string() + "/") + u"rel\u00e9-\u20ac-\U0001F600.pem";
    EXPECT_EQ(load(name), 0);
}

TEST_F(TlsContext, NameLengthLimit) {
    // 65535 units is the longest name accepted; it is converted and then fails only because no
    // such file exists.
    std::u16string longest(65535, u'a');
    EXPECT_EQ(load(longest), -1); // copied, then not found
    EXPECT_EQ(out, "");

    // One unit more is refused before any lookup, and each of the two names is reported,
    // certificate first.
    std::u16string too_long(65536, u'a');
    EXPECT_EQ(load(too_long), -1);
    EXPECT_EQ(out, "q_tls_t::load_cer()  tls_cer too long  65536/65535\n"
                   "q_tls_t::load_cer()  tls_key too long  65536/65535\n");

    const std::u16string good = pem("relay.pem", ec->pkey);
    // A good certificate name with a too-long key name still fails, reporting only the key.
    EXPECT_EQ(load(good.c_str(), too_long.c_str()), -1);
    EXPECT_EQ(out, "q_tls_t::load_cer()  tls_key too long  65536/65535\n");
    EXPECT_EQ(load(good.c_str(), good.c_str()), 0);
}

// No tls_setup runs here, so the context is null and load_cer must fail.
TEST(TlsNoContext, LoadFailsWithoutAContext) {
    ASSERT_EQ(q_tls_t::tls_ctx, nullptr);
    EXPECT_EQ(q_tls_t::load_cer(u"relay.pem", u"relay.pem"), -1);
}

TEST(Utf16ToUtf8, Table) {
    struct {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"relay.pem", "relay.pem"},
        {u"\u007f\u0080\u07ff\u0800", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80"},
        {u"\u00e9\u20ac\uffff", "\xc3\xa9\xe2\x82\xac\xef\xbf\xbf"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"}, // a surrogate pair
        {u"\U0010FFFF", "\xf4\x8f\xbf\xbf"}, // the last code point
        {std::u16string{0xD83D, u'A'}, "\xf0\x9f\x90\x80"
                                       "A"}, // a high half, then another unit
        {std::u16string{0xD83D, 0xD83D, 0xDE00}, "\xf0\x9f\x90\x80\xf0\x9f\x98\x80"},
        {std::u16string{u'a', 0xD83D}, "a"},        // a high half at the end is dropped
        {std::u16string{u'a', 0xDE00, u'b'}, "ab"}, // a low half alone is dropped
    };
    for (auto &c : cases) {
        // dst is prefilled with '#' so c_str stops only at the terminator the conversion writes;
        // the returned count excludes it, e.g. u"relay.pem" returns 9.
        std::string dst(65536, '#');
        EXPECT_EQ(q_tls_t::utf16_to_utf8(dst.data(), c.in.c_str()), c.out.size());
        EXPECT_EQ(std::string(dst.c_str()), c.out);
    }
}

TEST(Utf16ToUtf8, FailuresAndTheLimit) {
    std::string dst(65536 + 16, '#');
    // A null destination, a null source and an empty source all return 0.
    EXPECT_EQ(q_tls_t::utf16_to_utf8(nullptr, u"a"), 0u);
    EXPECT_EQ(q_tls_t::utf16_to_utf8(dst.data(), nullptr), 0u);
    EXPECT_EQ(q_tls_t::utf16_to_utf8(dst.data(), u""), 0u);
    // An empty source still writes the terminator.
    EXPECT_EQ(dst[0], 0);

    // 65535 bytes and the terminator fit exactly, in one- and three-byte forms.
    EXPECT_EQ(q_tls_t::utf16_to_utf8(dst.data(), std::u16string(65535, u'a').c_str()), 65535u);
    EXPECT_EQ(dst[65535], 0);
    // 21845 three-byte characters make 21845 * 3 = 65535 bytes, the same limit reached another
    // way.
    EXPECT_EQ(q_tls_t::utf16_to_utf8(dst.data(), std::u16string(21845, u'\u20ac').c_str()), 65535u);

    // One byte more fails, leaving a terminated cut-off text and nothing
    // written past the 65536 bytes.
    dst.assign(65536 + 16, '#');
    // 65536 bytes would not leave room for the terminator at 65536 bytes in all, so the call
    // returns 0.
    EXPECT_EQ(q_tls_t::utf16_to_utf8(dst.data(), std::u16string(65536, u'a').c_str()), 0u);
    // The text is cut at 65535 bytes and terminated there, and byte 65536 stays untouched.
    EXPECT_EQ(strlen(dst.c_str()), 65535u);
    EXPECT_EQ(dst[65536], '#');
    dst.assign(65536 + 16, '#');
    std::u16string euros(21845, u'\u20ac');
    // 65535 bytes of euro signs plus a four-byte character would need 65539 bytes; the conversion
    // fails without writing part of the last character.
    EXPECT_EQ(q_tls_t::utf16_to_utf8(dst.data(), (euros + u"\U0001F600").c_str()), 0u);
    EXPECT_EQ(strlen(dst.c_str()), 65535u);
    EXPECT_EQ(dst[65536], '#');
}
