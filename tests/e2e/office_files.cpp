// The Word and workbook files the program is sent, written by the data tests' fixture.
#include "data/office_fixtures.cpp"  // NOLINT(bugprone-suspicious-include)
