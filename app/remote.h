// Where the relay meets the federation bridge: what local clients send goes
// out to the other hubs, and what the other hubs send reaches the local
// clients, a message in pieces as one message.
#pragma once
#include <cstdint>

#include "federation/bridge.h"
#include "websocket/ws.h"

// A deliver_fn (see bridge.h): hands a remote packet to the room's local
// clients, and puts a remote message in pieces together at them as a local
// sender's message: one at a time per room, its WebSocket receivers taking
// nothing else until it ends. A text message must stay well-formed UTF-8:
// a character cut between two pieces is held until it is whole, and a
// message that breaks the rules is cut there (its receivers see it end; the
// rest of it is dropped), so that a forged message cannot break a receiver.
void deliver_remote(void *ctx, const room_name_t &room, const uint8_t *data, uint32_t size,
                    bool last, const remote_piece_t *piece);

// A publish_fn (see hub.h) for a bridge_t: publishes a local packet, or a
// piece of a local message with its mark.
void publish_local(void *bridge, const room_name_t &room, const uint8_t *data, uint32_t size,
                   const ws_piece_t *piece);
