// Virtual sensor scenario scripts: the parser (Scenario::parse) over any text.
// Properties: a refused script says which line and why; a parsed one gives steps that
// name lines of the text.
#include <algorithm>

#include "fuzzTargets.h"
#include "virtualSensor/scenario.h"

namespace zelfuzz {

std::string scenarioScript(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<vsensor::ScenarioStep> steps;
    std::string error;
    if (!vsensor::Scenario::parse(text, &steps, &error)) {
        if (error.compare(0, 5, "line ") != 0) return "a refused script without its line: " + error;
        return "";
    }
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    for (const vsensor::ScenarioStep& step : steps) {
        if (step.line == 0 || step.line > lines) return "a step names line " + std::to_string(step.line);
    }
    return "";
}

}  // namespace zelfuzz
