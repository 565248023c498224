#pragma once

// Work on a picture split into bands of rows, done side by side: a screenshot's passes over
// megabytes of pixels take a fraction of the time on a few cores.

#include <functional>

namespace tellune::platform {

// The bands to split `rows` rows into: at most `most`, as the machine has cores, and none of
// less than a few dozen rows, which would cost more to hand out than to do.
unsigned row_bands(int rows, unsigned most);

// The first row of band `band` of `bands` over `rows` rows; band `bands` gives `rows`.
int band_start(int rows, unsigned band, unsigned bands);

// `work(band)` for every band, the first on this thread and the others on threads of their own;
// returns when all are done.
void for_each_band(unsigned bands, const std::function<void(unsigned)>& work);

}  // namespace tellune::platform
