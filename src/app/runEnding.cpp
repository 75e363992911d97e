/*
 * Writes a run's end once, from one of two callers. The run's thread calls finish, the guard calls
 * expire. Both build a RunStop and pass it to tell, which writes the verdict's lines and returns
 * the RunEnd. The end then goes to the record, the outputs are flushed, and a stop signal, if
 * there was one, ends the process. finish tells every observer and can still fail the run over a
 * write that failed late. expire tells only the record and leaves through _exit.
 */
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
        // The memory test's first fault names its chunk already (judgeRun's "first: ...").
        const bool chunkNamed = outcome.firstFault && !outcome.firstFault->faults.empty();
        writeMemoryFaultLine(outputs.err, outcome, verdict.memoryFault, chunkNamed);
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

std::string RunEnding::lastStep() const
{
    // Before the bench starts, the device report is the only step there is to name.
    return outcome.benchStarted ? "the run's last step" : "the device report";
}

int RunEnding::finish(RunStop stop)
{
    outputs.clear();
    // This is read after clear, so anything clear failed to write is already counted as lost.
    stop.lostOutput = outputs.lostOutput();
    EndedBy endedBy = outcome.endedBy;
    std::string where;
    // A signal outranks the outcome's own ending. Lost output turns only a completed run into
    // outputFailed, so an error or a timeout keeps its cause. Example: a completed run whose
    // output was lost becomes outputFailed at lastStep().
    if (stop.signal != 0) {
        endedBy = EndedBy::signal;
        where = !outcome.where.empty() ? outcome.where : lastStep();
    } else if (!stop.lostOutput.empty() && endedBy == EndedBy::completed) {
        endedBy = EndedBy::outputFailed;
        where = lastStep();
    } else if (endedBy == EndedBy::outputFailed) {
        where = outcome.where;
    }
    RunEnd end = tell(stop, endedBy, where);
    outputs.observers.runEnded(end, outcome);
    outputs.flush();
    // A write that failed only now (the record's end line, the text's last line) still
    // fails the run, though the record can no longer say so.
    if (stop.lostOutput.empty() && !outputs.lostOutput().empty()) {
        writeMeasurementFailedLine(outputs.err, outputs.lostOutput());
        // Only a passing status is replaced; a run that already failed keeps its own status.
        end.exitStatus = end.exitStatus == 0 ? measurementFailed : end.exitStatus;
    }
    if (stop.signal != 0) {
        // This comes after the flush because endBy does not return for a stop signal.
        StopSignals::endBy(stop.signal);
    }
    return end.exitStatus;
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
    // A run stuck before any allocation reports 0 accepted chunks.
    const std::string where = stepPosition(step, outcome.allocation ? outcome.allocation->accepted : 0);
    const RunEnd end = tell(stop, cause == Watchdog::Cause::timeout ? EndedBy::timeout : EndedBy::signal, where);
    if (outputs.record != nullptr) {
        outputs.record->runEnded(end, outcome);
    }
    outputs.flush();
    if (stop.signal != 0) {
        StopSignals::endBy(stop.signal);
    }
    // _exit runs no destructors or exit handlers, so nothing waits for the run's thread that is
    // still inside its call.
    _exit(end.exitStatus);
}
