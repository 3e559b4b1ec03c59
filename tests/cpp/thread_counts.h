// Calibrations of one dataset on pools of 1, 2 and 8 threads, for the tests that results do
// not depend on the number of threads. The caller owns the dataset; the results are its own.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "calibration/calibration.h"
#include "threads/threadpool.h"

inline std::vector<korvel::CalibrationResult> calibrationsOnThreadCounts(int modelType,
                                                                         korvel::dataset& d) {
  std::vector<korvel::CalibrationResult> fits;
  for (int threads : {1, 2, 8}) {
    korvel::ThreadPool pool(threads);
    korvel::CalibrationSettings settings;
    settings.pool = &pool;
    fits.push_back(korvel::calibrateModel(modelType, d, settings, nullptr));
  }
  return fits;
}

// Every fit has the first one's passes, log-likelihood and estimates, bit for bit.
inline void expectSameFits(const std::vector<korvel::CalibrationResult>& fits) {
  const korvel::CalibrationResult& first = fits.front();
  for (const korvel::CalibrationResult& fit : fits) {
    EXPECT_EQ(fit.passes, first.passes);
    EXPECT_EQ(fit.marginalLL, first.marginalLL);
    for (int i = 0; i < first.output->rows; ++i) {
      for (int j = 0; j < first.output->cols; ++j) {
        EXPECT_EQ(fit.output->data[i][j], first.output->data[i][j]) << i << " " << j;
      }
    }
  }
}
