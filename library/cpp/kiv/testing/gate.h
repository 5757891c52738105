#pragma once

// Sets the failure gate of Request for one test and puts the start values
// (threshold 0, probe period 100) back afterwards.

#include "library/cpp/kiv/stat.h"

class TGateSettings {
public:
    TGateSettings(ui64 threshold, ui64 period) {
        NKiv::SetFailureThreshold(threshold);
        NKiv::SetProbePeriod(period);
    }
    ~TGateSettings() {
        NKiv::SetFailureThreshold(0);
        NKiv::SetProbePeriod(100);
    }
    TGateSettings(const TGateSettings&) = delete;
    TGateSettings& operator=(const TGateSettings&) = delete;
};
