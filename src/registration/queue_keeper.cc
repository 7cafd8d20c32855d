/*
 * Keeps a print queue registered for as long as the program runs. register_now performs one
 * registration under the mutex, records the result in registered_ and failing_, and reports it
 * after the lock is released. keep loops on the calling thread: while registered, it waits for the
 * check interval and calls check; while not, it retries with a doubling pause. check renews a
 * local queue and clears registered_ when the queue has gone. remove sets removed_ under the same
 * mutex, which ends keep and makes every later register_now fail.
 */
#include "registration/queue_keeper.h"

#include <algorithm>

#include <fmt/format.h>

#include "logging/log.h"

namespace drukvink::registration {

using logging::log_line;

QueueKeeper::QueueKeeper(PrintQueue queue, KeeperTiming timing, Report report)
    : queue_(std::move(queue)), timing_(timing), report_(std::move(report)) {}

// report_ runs after the lock is released, so a slow report does not hold up a concurrent check or
// remove.
Result<QueueKind> QueueKeeper::register_now(bool manual) {
    Result<QueueKind> outcome;
    {
        const std::scoped_lock lock(mutex_);
        if (removed_) {
            return failure("de printer is verwijderd");
        }
        // While the print system stays unusable, the retries after the first failure are
        // quiet; the user's own request is always answered in full.
        outcome = queue_.run_registration(
            manual, failing_ && !manual ? FailureNotice::Quiet : FailureNotice::Tell);
        registered_ = outcome ? std::optional(*outcome) : std::nullopt;
        // With failing_ set, only automatic retries go quiet. The first automatic failure is told,
        // later ones are not, and a manual call is always told.
        failing_ = !outcome;
    }
    report_(outcome);
    return outcome;
}

void QueueKeeper::keep(const std::function<bool(std::chrono::milliseconds)>& pause) {
    // With the header's defaults, the pauses are 5, 10, 20, 40, 80 and 160 s, then 300 s from then
    // on.
    auto retry = timing_.retry;
    for (;;) {
        bool registered = false;
        {
            const std::scoped_lock lock(mutex_);
            if (removed_) {
                return;
            }
            registered = registered_.has_value();
        }
        if (registered) {
            // A queue that is registered resets the backoff, so a later failure starts again from
            // the first pause.
            retry = timing_.retry;
            if (!pause(timing_.check)) {
                return;
            }
            // check also answers true once the queue is removed; the removal is then seen at the
            // top of the loop.
            if (check()) {
                continue;
            }
            // Gone: register again at once, and from then on as after any failure.
        } else {
            if (!pause(retry)) {
                return;
            }
            retry = std::min(retry * 2, timing_.retry_limit);
        }
        (void)register_now(false);
    }
}

// Answers true when there is nothing to register again (removed, or not registered), so keep does
// not call register_now for those cases.
bool QueueKeeper::check() {
    const std::scoped_lock lock(mutex_);
    if (removed_ || !registered_) {
        return true;
    }
    if (*registered_ == QueueKind::Local) {
        auto renewed = queue_.renew_local_queue(renewal_);
        // A failed renewal is only logged; presence is still checked below.
        if (!renewed) {
            log_line(fmt::format("Tijdelijke printer vernieuwen mislukt: {}", renewed.error()));
        } else if (renewed != renewal_) {
            // Said once: how the queue is kept is the scheduler's choice, not news each time.
            renewal_ = *renewed;
            log_line(*renewed == Renewal::Recreated
                         ? "Tijdelijke printer blijft actief doordat Drukvink hem opnieuw aanvraagt"
                         : "Tijdelijke printer blijft actief met een eigen printopdracht, die "
                           "daarna uit de geschiedenis van het printsysteem verdwijnt");
        }
    }
    if (queue_.is_present()) {
        return true;
    }
    log_line(fmt::format("Printer \"{}\" is uit het printsysteem verdwenen - opnieuw registreren",
                         queue_.config().name));
    // check does not report; the register_now that keep calls next reports its own outcome.
    registered_.reset();
    return false;
}

void QueueKeeper::remove() {
    const std::scoped_lock lock(mutex_);
    removed_ = true;
    registered_.reset();
    queue_.remove_printer();
}

}  // namespace drukvink::registration
