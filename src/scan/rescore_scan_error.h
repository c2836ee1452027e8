// How a rescoring failure inside an exact scan or a rescoring reads as the
// exact-scan error those engines report.
#pragma once

#include "scan/rescore_error.h"
#include "scan/scan_error.h"

namespace qe {

// Dimension and length faults become the scan's row-length error with the
// same numbers (a retained row outside the rows: rows, then row), window
// faults the window overflow, non-finite scores the scan's non-finite score
// at the row; candidate-limit faults stay rescore errors.
[[nodiscard]] ScanError convert_rescore_error_to_scan_error(const RescoreError& error);

}  // namespace qe
