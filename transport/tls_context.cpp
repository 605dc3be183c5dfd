// Interim: replaced by the TLS context and certificate loading.
#include "transport/tls.h"

SSL_CTX *q_tls_t::tls_ctx = nullptr;
std::atomic<uint8_t> q_tls_t::tls_ready{0};
void q_tls_t::tls_setup() {}
int q_tls_t::load_cer(const char16_t *, const char16_t *) { return -1; }
uint32_t q_tls_t::utf16_to_utf8(char *, const char16_t *) { return 0; }
