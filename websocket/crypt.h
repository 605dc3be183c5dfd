// The hash service of the WebSocket handshake: SHA-1 for the accept value,
// MD5 for the draft-76 challenge response. One instance per slot; opened for
// one algorithm around each digest and closed again.
#pragma once
#include <cstdint>

// Algorithm names, indexed by alg_id.
extern const char *const Q_CRYPT_ALG_ID[7]; // MD2 MD4 MD5 SHA1 SHA256 SHA384 SHA512

struct Q_CRYPT {
    Q_CRYPT() = default;
    Q_CRYPT(const Q_CRYPT &) = delete;
    Q_CRYPT &operator=(const Q_CRYPT &) = delete;
    ~Q_CRYPT() { close(); }

    // Opens alg_id (0-6; others fail) with one hash context. 0 and ready = 1
    // on success, else the failing code (reported on the console).
    uint32_t init(uint32_t alg_id);
    // Feeds data: -1 when not ready, 0 on success, else the failure code.
    int32_t hash(const void *data, uint32_t length);
    // Finishes: 0 and the digest in txt_hashes[0] (txt_length bytes), else the
    // failure code (UINT32_MAX when not ready: there is no digest buffer).
    // Failures of every operation are reported on the console.
    uint32_t finish();
    // Releases everything; the record is zero afterwards. Safe to repeat.
    void close();

    // The record's shape: one block holds the pointer tables and digests.
    uint32_t all_length = 0;
    uint32_t table_length = 0;
    uint32_t obj_length = 0;
    void **ctx = nullptr;         // hash contexts (the library's digest contexts)
    const void *h_prov = nullptr; // the fetched digest algorithm
    uint32_t flags = 0;
    uint8_t ready = 0;
    uint32_t alg_id = 0;
    uint8_t **txt_hashes = nullptr; // start of the block
    uint32_t txt_length = 0;
    uint32_t hash_count = 0;
};
