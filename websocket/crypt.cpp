// The hash service over libcrypto's EVP digests. A fetched digest stands in
// for the algorithm provider and an EVP_MD_CTX for each hash object; the
// digest contexts are the library's own allocations, so the one block holds
// the two pointer tables and the digest buffers only (obj_length is 0).
#include "websocket/crypt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/console.h"

const char *const Q_CRYPT_ALG_ID[7] = {"MD2", "MD4", "MD5", "SHA1", "SHA256", "SHA384", "SHA512"};

namespace {
// The library's first queued error for the call that just failed, never 0
// (callers treat 0 as success). The queue is emptied so that a later TLS
// call on the same thread does not read these errors as its own.
uint32_t lib_error(uint32_t fallback) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    uint32_t code = static_cast<uint32_t>(e);
    return code != 0 ? code : fallback;
}
} // namespace

uint32_t Q_CRYPT::init(uint32_t alg) {
    close();
    hash_count = 1;
    alg_id = alg;
    if (alg > 6) return report_error(EINVAL, "Q_CRYPT::init(alg_id)");

    // Names the default provider lacks (MD2, MD4) fail here like a failed open.
    EVP_MD *md = EVP_MD_fetch(NULL, Q_CRYPT_ALG_ID[alg_id], NULL);
    if (md == nullptr)
        return report_error(lib_error(ENOENT), "EVP_MD_fetch(NULL, Q_CRYPT_ALG_ID[alg_id], NULL)");
    h_prov = md;
    obj_length = 0;
    int md_size = EVP_MD_get_size(md);
    if (md_size <= 0) {
        report_error(lib_error(EINVAL), "EVP_MD_get_size(md)");
        md_size = 256;
    }
    txt_length = static_cast<uint32_t>(md_size);

    table_length = hash_count * sizeof(void *);
    all_length = hash_count * (2 * sizeof(void *) + obj_length + txt_length);
    void *block = malloc(all_length);
    if (block == nullptr)
        return report_error(errno, "Q_CRYPT::init(){ txt_hashes = malloc(all_length); }");
    memset(block, 0, all_length);
    txt_hashes = static_cast<uint8_t **>(block);
    ctx = reinterpret_cast<void **>(static_cast<uint8_t *>(block) + table_length);
    uint8_t *digests = reinterpret_cast<uint8_t *>(ctx) + table_length + hash_count * obj_length;

    for (uint32_t i = 0; i < hash_count; ++i) {
        EVP_MD_CTX *c = EVP_MD_CTX_new();
        if (c == nullptr) {
            uint32_t code = report_error(lib_error(ENOMEM), "EVP_MD_CTX_new()");
            close();
            return code;
        }
        ctx[i] = c;
        if (EVP_DigestInit_ex(c, md, NULL) != 1) {
            uint32_t code = report_error(lib_error(EINVAL), "EVP_DigestInit_ex(c, md, NULL)");
            close();
            return code;
        }
    }
    txt_hashes[0] = digests;
    for (uint32_t i = 1; i < hash_count; ++i)
        txt_hashes[i] = txt_hashes[i - 1] + txt_length;
    ready = 1;
    return 0;
}

int32_t Q_CRYPT::hash(const void *data, uint32_t length) {
    if (!ready) return -1;
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx[0]), data, length) != 1)
        return static_cast<int32_t>(
            report_error(lib_error(EINVAL), "EVP_DigestUpdate(ctx[0], data, length)"));
    return 0;
}

uint32_t Q_CRYPT::finish() {
    // Not ready means there is no digest buffer to read: refuse like hash().
    if (!ready) return UINT32_MAX;
    uint32_t first = 0;
    for (uint32_t i = 0; i < hash_count; ++i) {
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(ctx[i]), txt_hashes[i], &n) != 1) {
            uint32_t code = lib_error(EINVAL);
            if (first == 0)
                first = report_error(code, "EVP_DigestFinal_ex(ctx[i], txt_hashes[i], &n)");
        }
    }
    return first;
}

void Q_CRYPT::close() {
    ready = 0;
    if (ctx != nullptr)
        for (uint32_t i = 0; i < hash_count; ++i)
            if (ctx[i] != nullptr) EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx[i]));
    if (txt_hashes != nullptr) {
        OPENSSL_cleanse(txt_hashes, all_length);
        free(txt_hashes);
    }
    if (h_prov != nullptr) EVP_MD_free(static_cast<EVP_MD *>(const_cast<void *>(h_prov)));
    all_length = table_length = obj_length = 0;
    ctx = nullptr;
    h_prov = nullptr;
    flags = 0;
    alg_id = 0;
    txt_hashes = nullptr;
    txt_length = 0;
    hash_count = 0;
}
