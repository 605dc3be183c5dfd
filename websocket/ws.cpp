// Interim: replaced by the handshake and the frame codec.
#include "websocket/ws.h"

// Every request gets 0, which callers take as not an acceptable WebSocket opening.
int ws_t::upgrade(char *, int, char *) { return 0; }
int ws_t::upgrade_76(char *, int, char *) { return 0; }
int32_t ws_t::decrypt(uint8_t *, uint32_t, uint8_t *&) { return -1; }
uint8_t *ws_t::encode(uint8_t *, uint32_t, const uint8_t *, uint32_t &) { return nullptr; }
// Every packet gets 2, so each outgoing packet goes out as binary.
uint32_t ws_t::choose_opcode(const uint8_t *, uint32_t) { return 2; }
int base64_encode(const uint8_t *, int, char *text) {
    text[0] = 0;
    return 0;
}
