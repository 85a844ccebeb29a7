// The office-file writers of the data tests, built into this binary as well.
#include "data/office_fixtures.cpp"  // NOLINT(bugprone-suspicious-include)
