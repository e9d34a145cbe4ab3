// The native side of the page's pass cost: prints the nanoseconds of a
// full-table pass, the median of five runs of 200,000 passes.
#include "PassCost.h"

#include <algorithm>
#include <array>
#include <cstdio>

int main() {
    std::array<double, 5> runs{};
    for (double& run : runs) {
        run = traffic::web::FullTablePassNanoseconds(200'000);
    }
    std::sort(runs.begin(), runs.end());
    std::printf("%.1f\n", runs[runs.size() / 2]);
    return 0;
}
