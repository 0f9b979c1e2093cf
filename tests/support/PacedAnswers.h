#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace talvik {

// Lets an answer out piece by piece, each piece only once the test has released it, so that the
// client sees a file arrive in steps however fast or slow the machine is. The first piece goes
// at once. Release everything before the server stops: a piece that waits holds its thread.
class PacedAnswers {
  public:
    explicit PacedAnswers(std::size_t pieces) : state_(std::make_shared<State>(pieces)) {}

    // Sends `text` through `res`: with its length announced (Content-Length), or chunked
    // without one.
    void Send(httplib::Response& res, const std::string& text, bool announceLength) const {
        auto provide = [state = state_, text](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= text.size()) {
                sink.done();
                return true;
            }
            const std::size_t piece = (text.size() + state->pieces - 1) / state->pieces;
            if (!state->Await(offset / piece)) return false;
            return sink.write(text.data() + offset, std::min(piece, text.size() - offset));
        };
        const char* type = "application/json; charset=utf-8";
        if (announceLength) {
            res.set_content_provider(
                text.size(), type,
                [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    return provide(offset, sink);
                });
        } else {
            res.set_chunked_content_provider(type, provide);
        }
    }
    std::size_t Pieces() const { return state_->pieces; }

    // The next piece may go.
    void Release() const {
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            ++state_->released;
        }
        state_->changed.notify_all();
    }
    // Every piece may go, now and in any answer still to come.
    void ReleaseAll() const {
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            state_->released = static_cast<std::size_t>(-1);
        }
        state_->changed.notify_all();
    }

  private:
    struct State {
        explicit State(std::size_t pieces) : pieces(std::max<std::size_t>(pieces, 1)) {}
        // False when the test never released the piece: the answer breaks off.
        bool Await(std::size_t piece) {
            std::unique_lock<std::mutex> guard(lock);
            return changed.wait_for(guard, std::chrono::seconds(30),
                                    [&] { return released > piece; });
        }
        const std::size_t pieces;
        std::mutex lock;
        std::condition_variable changed;
        std::size_t released = 1;
    };
    std::shared_ptr<State> state_;
};

}  // namespace talvik
