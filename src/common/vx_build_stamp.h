// What this build is. The values live in one source file that CMake generates when it
// configures the tree, so that configuring again compiles that file alone.
#ifndef VX_BUILD_STAMP_H
#define VX_BUILD_STAMP_H

// The product version, followed by ".NN" when the build level names fix pack NN ("cfNN...").
extern const char vxBuildVersion[];
// When the tree was configured: "Mon dd yyyy" and "hh:mm:ss".
extern const char vxBuildDate[];
extern const char vxBuildTime[];

#endif
