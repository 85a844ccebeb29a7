// The Word files the readers are tried on, written by the data tests' fixture.
#include "data/office_fixtures.cpp"  // NOLINT(bugprone-suspicious-include)
