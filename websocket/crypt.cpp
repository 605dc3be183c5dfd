// Interim: replaced by the hash service.
#include "websocket/crypt.h"

const char *const Q_CRYPT_ALG_ID[7] = {"MD2", "MD4", "MD5", "SHA1", "SHA256", "SHA384", "SHA512"};
uint32_t Q_CRYPT::init(uint32_t) { return 1; }
int32_t Q_CRYPT::hash(const void *, uint32_t) { return -1; }
uint32_t Q_CRYPT::finish() { return 1; }
void Q_CRYPT::close() {}
