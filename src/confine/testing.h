// Test hooks of the confinement, for test programs only.
#pragma once

namespace confine {

// Handles no more than this Landlock ABI's rights, as an older kernel (Debian
// 12's 6.1 offers ABI 2) would.
void capAbiForTesting(int abi);

// Leaves the process unconfined, to compare a confined run's output with.
void offForTesting();

}  // namespace confine
