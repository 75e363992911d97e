#include "measure/runSession.hpp"

#include "measure/listDevices.hpp"
#include "measure/runBench.hpp"
#include "measure/selection.hpp"

#include <stdexcept>
#include <vector>

void runSession(const SessionRequest& request, const BenchSettings& settings, RunObserver& observer,
                RunOutcome& outcome, RunControl& control)
{
    std::vector<cl::Platform> platforms = fetchPlatforms(control);
    Selection selection;
    try {
        selection = selectDevice(platforms, request.platform, request.device, control);
    } catch (const std::runtime_error&) {
        // A list asked for shows what there is before it says what was not found.
        if (request.listOnly) {
            listDevices(platforms, nullptr, observer, control);
        }
        throw;
    }
    listDevices(platforms, &selection, observer, control);
    if (!request.listOnly && control.stopSignal() == 0 && !control.outputFailed()) {
        runBench(selection, settings, observer, outcome, control);
    }
    // The context before the device it was made on, as their destruction would.
    control.watched({StepKind::release}, [&] {
        selection.context = cl::Context();
        selection = Selection{};
        platforms.clear();
    });
}
