// The polite stop of the relay: goodbyes from every slot's own writer, so
// that a close frame never cuts into a frame that is being sent.
#include <chrono>
#include <cstring>
#include <thread>

#include "relay/hub.h"
#include "relay/task.h"

bool task_t::say_goodbye(uint16_t code) {
    std::lock_guard hold(hand_mx);
    closing = true;
    room.notify_all();                          // broadcasters waiting for room give up
    const bool connected = working.load() != 0; // admitted, or still being admitted
    if (!relaying || hand_closed || tls.so.load() == INVALID_SOCKET) {
        bye_sent = true;
        return connected;
    }
    uint8_t frame[4];
    const uint32_t n = ws.close_frame(code, frame);
    // A half too full to take it belongs to a receiver too slow to read it in time.
    if (n != 0 && free_to + n <= size_half) {
        memcpy(p_send_free + free_to, frame, n);
        free_to += n; // free_from is 0 in an empty half
    }
    if (!writing) {
        writing = true;
        ev_data.set();
    }
    return true;
}

void task_t::await_goodbye(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(hand_mx);
    room.wait_until(lock, deadline,
                    [this] { return bye_sent || hand_closed || working.load() == 0; });
}

uint32_t stop_relay(uint16_t code, uint32_t ms) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(ms);
    stop = 1;
    // A cleared run makes every end silent, as at a teardown.
    for (uint32_t i = 0; i < ::connections; ++i)
        ::tasks[i].run = 0;
    close_listener();
    uint32_t closed = 0;
    for (uint32_t i = 0; i < ::connections; ++i)
        if (::tasks[i].say_goodbye(code)) ++closed;
    for (uint32_t i = 0; i < ::connections; ++i)
        ::tasks[i].await_goodbye(deadline);
    // The peers answer and close; a stop waits for them only this long.
    while (active.load() > 0 && clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (uint32_t i = 0; i < ::connections; ++i)
        ::tasks[i].tls.close();
    return closed;
}
