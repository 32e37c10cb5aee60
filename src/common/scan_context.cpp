/*
 * Defines the three shared instances, each starting from its members' defaults.
 */
#include "common/scan_context.h"

ScanContext scan_context;
Settings settings;
PatternBuffers patterns;
