#pragma once
// One time limit for the waits of one owner, one after another: a
// connection sets it for the wait at hand (the next request, its header, a
// read of its body, room to write its reply), and when the limit passes the
// wait bound to it is cancelled. One timer serves every wait, set anew for
// each, rather than a timer raced against each operation.
//
// A wait is bound in one of two ways:
// - an Asio operation takes bind(token): the limit cancels that operation
//   alone (per-operation cancellation), and the operation completes as it
//   would when cancelled, with what it did so far: a write that is cut
//   reports the bytes it wrote, so none are lost or sent twice.
// - a wait that is not an operation of its own (a read another party
//   started) takes an Ending for its duration: the limit runs the Ending's
//   action, which ends it.
//
// Everything here lives on the owner's thread. The timer's completion holds
// the limit's state, never the owner's frame, and acts only for the wait it
// was armed for (generation), so a completion already queued when the timer
// was set anew does nothing.
//
// The timer is set lazily: a connection sets and clears its limit several
// times per request, and each cancelled timer costs a handler of its own and
// the reactor's lock twice. Clearing leaves the timer's wait in place, and a
// limit set no earlier than that wait ends only records its time: when the
// wait ends, the limit in force then, if any, is looked at and the timer set
// again for it. The timer is set anew at once only for a limit earlier than
// its wait. So a cleared limit still holds its context's work until its wait
// ends or the Deadline goes (which cancels it).

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace platform::async {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(const boost::asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}
    ~Deadline() {
        clear();
        state_->stopTimer();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // The wait bound from now on ends at `at`, unless the limit is set anew
    // or cleared first.
    void expiresAt(Clock::time_point at) {
        State& s = *state_;
        s.armed = true;
        s.passed = false;
        s.at = at;
        ++s.setting;
        // The timer's wait ends first and finds this limit then.
        if (s.waiting && s.waitEnds <= at) return;
        State::startWait(state_, at);
    }
    template <typename Rep, typename Period>
    void expiresAfter(std::chrono::duration<Rep, Period> limit) {
        expiresAt(Clock::now() + std::chrono::duration_cast<Clock::duration>(limit));
    }

    // No limit any more; true when it had passed (or was ended by expireNow)
    // since it was set.
    bool clear() {
        State& s = *state_;
        const bool passed = s.passed;
        s.armed = false;
        s.passed = false;
        ++s.setting;
        // What the last bound operation left in the slot goes with it.
        s.signal.slot().clear();
        return passed;
    }

    // Ends the bound wait now, as if the limit had passed; only while set.
    void expireNow() {
        if (state_->armed) state_->expire();
    }

    // Whether the limit has passed since it was set.
    bool passed() const { return state_->passed; }

    // Clears the limit when it goes: a function that sets it leaves none
    // behind on any of its ways out.
    class Scope {
    public:
        explicit Scope(Deadline& deadline) : deadline_(deadline) {}
        ~Scope() { deadline_.clear(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Deadline& deadline_;
    };

    // The token of an operation that the limit cancels (terminal
    // cancellation) if it passes while the operation runs, or as soon as it
    // has started if the limit has passed already. One operation at a time.
    //
    // The second case is a limit that passed while the previous operation's
    // completion was already queued behind the limit's own: that operation
    // was not cut, and a loop of operations under one setting would wait on
    // without a limit.
    template <typename Token>
    auto bind(Token&& token) {
        if (state_->armed && state_->passed) State::cutOnceStarted(state_);
        return boost::asio::bind_cancellation_slot(state_->signal.slot(), std::forward<Token>(token));
    }

    // Binds a wait that is not an operation of its own: while the Ending
    // lives, the limit passing runs `end` (once, on the owner's thread).
    template <typename End>
    class Ending {
    public:
        Ending(Deadline& deadline, End end) : slot_(deadline.state_->signal.slot()) {
            slot_.assign([end = std::move(end)](boost::asio::cancellation_type) mutable { end(); });
        }
        ~Ending() { slot_.clear(); }
        Ending(const Ending&) = delete;
        Ending& operator=(const Ending&) = delete;

    private:
        boost::asio::cancellation_slot slot_;
    };

private:
    struct State {
        explicit State(const boost::asio::any_io_executor& executor) : timer(executor) {}
        boost::asio::steady_timer timer;
        boost::asio::cancellation_signal signal;
        Clock::time_point at;        // the limit, while armed
        Clock::time_point waitEnds;  // the timer's, while waiting
        std::uint64_t generation = 0;  // of the timer's wait
        std::uint64_t setting = 0;     // of the limit, set or cleared
        bool armed = false;
        bool passed = false;
        bool waiting = false;

        void expire() {
            passed = true;
            signal.emit(boost::asio::cancellation_type::terminal);
        }

        // Sets the timer for `ends`; a wait it had is cancelled and does
        // nothing when its completion runs.
        static void startWait(const std::shared_ptr<State>& state, Clock::time_point ends) {
            State& s = *state;
            s.waiting = true;
            s.waitEnds = ends;
            const std::uint64_t generation = ++s.generation;
            s.timer.expires_at(ends);
            s.timer.async_wait([state, generation](const boost::system::error_code& ec) {
                if (state->generation != generation) return;
                state->waiting = false;
                if (ec || !state->armed) return;
                // Set later while the timer waited: wait on for it.
                if (Clock::now() < state->at) {
                    startWait(state, state->at);
                    return;
                }
                state->expire();
            });
        }

        // Cuts the operation that is being started, once it has: the cut
        // runs after the current handler, by which time the operation has
        // put its cancellation in the slot. Only for the same setting.
        static void cutOnceStarted(const std::shared_ptr<State>& state) {
            boost::asio::post(state->timer.get_executor(), [state, setting = state->setting] {
                if (state->armed && state->passed && state->setting == setting) state->expire();
            });
        }

        void stopTimer() {
            if (!waiting) return;
            waiting = false;
            ++generation;
            timer.cancel();
        }
    };
    std::shared_ptr<State> state_;
};

}  // namespace platform::async
