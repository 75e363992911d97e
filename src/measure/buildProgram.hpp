#pragma once

#include "facts/results.hpp"
#include "measure/selection.hpp"

#include "facts/kernels.hpp"

#include <string>
#include <string_view>

// A program built for the selected device from `source` with `options`, or not; `facts`
// tells which.
cl::Program buildProgram(const Selection& selection, std::string_view source, BuildFacts& facts,
                         const std::string& options = kernelBuildOptions);
