#include "app/runEnding.hpp"

#include "app/stopSignals.hpp"
#include "report/outputLines.hpp"

#include <unistd.h>
#include <utility>

RunEnding::RunEnding(const BenchSettings& settings, SteadyClock::time_point started, const RunOutcome& outcome,
                     Outputs outputs)
    : settings(settings), started(started), outcome(outcome), outputs(std::move(outputs))
{
}

RunEnd RunEnding::tell(const RunStop& stop, EndedBy endedBy, const std::string& where)
{
    const Verdict verdict = concludeRun(outcome, settings, stop);
    if (!verdict.memoryFault.empty()) {
        writeMemoryFaultLine(outputs.err, outcome.deviceIdentity, verdict.memoryFault);
    }
    if (!verdict.reason.empty()) {
        writeMeasurementFailedLine(outputs.err, verdict.reason);
    }
    RunEnd end;
    end.exitStatus = verdict.status;
    end.finding = verdict.finding;
    end.reason = verdict.summary();
    end.endedBy = endedBy;
    end.where = where;
    if (stop.signal != 0) {
        end.signal = signalName(stop.signal);
        writeInterruptedLine(outputs.err, end.signal, end.where);
    }
    end.wallNs = nsSince(started);
    return end;
}

int RunEnding::finish(const RunStop& stop)
{
    outputs.clear();
    std::string where;
    EndedBy endedBy = outcome.endedBy;
    if (stop.signal != 0) {
        endedBy = EndedBy::signal;
        where = !outcome.where.empty() ? outcome.where
                : outcome.benchStarted ? "the run's last step"
                                       : "the device report";
    }
    const RunEnd end = tell(stop, endedBy, where);
    outputs.observers.runEnded(end, outcome);
    const bool written = outputs.flush();
    if (stop.signal != 0) {
        StopSignals::endBy(stop.signal);
    }
    return !written && end.exitStatus == 0 ? 1 : end.exitStatus;
}

void RunEnding::expire(const CallStep& step, Watchdog::Cause cause, int signal)
{
    outputs.clear();
    // Whatever standard output holds of the run's goes out before the end's lines.
    outputs.flush();
    RunStop stop;
    if (cause == Watchdog::Cause::timeout) {
        stop.timeout = timeoutReason(step, settings.timeoutS.value_or(0));
    } else {
        stop.signal = signal;
    }
    const std::string where = stepPosition(step, outcome.allocation ? outcome.allocation->accepted : 0);
    const RunEnd end = tell(stop, cause == Watchdog::Cause::timeout ? EndedBy::timeout : EndedBy::signal, where);
    if (outputs.record != nullptr) {
        outputs.record->runEnded(end, outcome);
    }
    outputs.flush();
    if (stop.signal != 0) {
        StopSignals::endBy(stop.signal);
    }
    _exit(end.exitStatus);
}
