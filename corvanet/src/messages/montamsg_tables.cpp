// montamsg_tables.cpp - the field-definition table and the layout-L0503 request and confirmation
// tables.
#include "montamsg_tables.h"

#include <cstring>
#include <initializer_list>

#include "montamsg.h"
#include "request_field_rules.h"

namespace {

// Bits 1..128 in order.
const IsoFieldDefinition kFieldDefinitions[kIsoFieldCount] = {
    {1, kIsoFixed, kIsoBinary, 0, 64},
    {2, kIsoLlvar, kIsoAlphaNumeric, 0, 24},
    {3, kIsoFixed, kIsoNumeric, 0, 6},
    {4, kIsoFixed, kIsoNumeric, 0, 12},
    {5, kIsoFixed, kIsoNumeric, 0, 12},
    {6, kIsoFixed, kIsoNumeric, 0, 12},
    {7, kIsoMmddhhmmss, kIsoNumeric, 0, 10},
    {8, kIsoFixed, kIsoNumeric, 0, 8},
    {9, kIsoFixed, kIsoNumeric, 0, 8},
    {10, kIsoFixed, kIsoNumeric, 0, 8},
    {11, kIsoFixed, kIsoNumeric, 0, 6},
    {12, kIsoHhmmss, kIsoNumeric, 0, 6},
    {13, kIsoMmdd, kIsoNumeric, 0, 4},
    {14, kIsoYymm, kIsoNumeric, 0, 4},
    {15, kIsoMmdd, kIsoNumeric, 0, 4},
    {16, kIsoMmdd, kIsoNumeric, 0, 4},
    {17, kIsoMmdd, kIsoNumeric, 0, 4},
    {18, kIsoFixed, kIsoNumeric, 0, 4},
    {19, kIsoFixed, kIsoNumeric, 0, 3},
    {20, kIsoFixed, kIsoNumeric, 0, 3},
    {21, kIsoFixed, kIsoNumeric, 0, 3},
    {22, kIsoFixed, kIsoNumeric, 0, 3},
    {23, kIsoFixed, kIsoNumeric, 0, 3},
    {24, kIsoFixed, kIsoNumeric, 0, 3},
    {25, kIsoFixed, kIsoNumeric, 0, 2},
    {26, kIsoFixed, kIsoNumeric, 0, 2},
    {27, kIsoFixed, kIsoNumeric, 0, 1},
    {28, kIsoFixed, kIsoAlphaNumeric, 0, 9},
    {29, kIsoFixed, kIsoAlphaNumeric, 0, 9},
    {30, kIsoFixed, kIsoAlphaNumeric, 0, 9},
    {31, kIsoFixed, kIsoAlphaNumeric, 0, 9},
    {32, kIsoLlvar, kIsoNumeric, 0, 11},
    {33, kIsoLlvar, kIsoNumeric, 0, 11},
    {34, kIsoLlvar, kIsoAnyPrintable, 0, 28},
    {35, kIsoLlvar, kIsoTrack, 0, 37},
    {36, kIsoLllvar, kIsoTrack, 0, 104},
    {37, kIsoFixed, kIsoAlphaNumeric, 0, 12},
    {38, kIsoFixed, kIsoAlphaNumeric, 0, 6},
    {39, kIsoFixed, kIsoAlphaNumeric, 0, 2},
    {40, kIsoFixed, kIsoAlphaNumeric, 0, 3},
    {41, kIsoFixed, kIsoAnyPrintable, 0, 8},
    {42, kIsoFixed, kIsoAnyPrintable, 0, 15},
    {43, kIsoFixed, kIsoAnyPrintable, 0, 40},
    {44, kIsoLlvar, kIsoAnyPrintable, 0, 25},
    {45, kIsoLlvar, kIsoAnyPrintable, 0, 84},
    {46, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {47, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {48, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {49, kIsoFixed, kIsoNumeric, 0, 3},
    {50, kIsoFixed, kIsoNumeric, 0, 3},
    {51, kIsoFixed, kIsoNumeric, 0, 3},
    {52, kIsoFixed, kIsoBinary, 0, 64},
    {53, kIsoFixed, kIsoNumeric, 0, 16},
    {54, kIsoLlvar, kIsoAnyPrintable, 0, 120},
    {55, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {56, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {57, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {58, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {59, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {60, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {61, kIsoLllvar, kIsoAlphaNumeric, 0, 999},
    {62, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {63, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {64, kIsoFixed, kIsoBinary, 0, 64},
    {65, kIsoFixed, kIsoBinary, 0, 1},
    {66, kIsoFixed, kIsoNumeric, 0, 1},
    {67, kIsoFixed, kIsoNumeric, 0, 2},
    {68, kIsoFixed, kIsoNumeric, 0, 3},
    {69, kIsoFixed, kIsoNumeric, 0, 3},
    {70, kIsoFixed, kIsoNumeric, 0, 3},
    {71, kIsoFixed, kIsoNumeric, 0, 4},
    {72, kIsoFixed, kIsoNumeric, 0, 4},
    {73, kIsoFixed, kIsoNumeric, 0, 6},
    {74, kIsoFixed, kIsoNumeric, 0, 10},
    {75, kIsoFixed, kIsoNumeric, 0, 10},
    {76, kIsoFixed, kIsoNumeric, 0, 10},
    {77, kIsoFixed, kIsoNumeric, 0, 10},
    {78, kIsoFixed, kIsoNumeric, 0, 10},
    {79, kIsoFixed, kIsoNumeric, 0, 10},
    {80, kIsoFixed, kIsoNumeric, 0, 10},
    {81, kIsoFixed, kIsoNumeric, 0, 10},
    {82, kIsoFixed, kIsoNumeric, 0, 12},
    {83, kIsoFixed, kIsoNumeric, 0, 12},
    {84, kIsoFixed, kIsoNumeric, 0, 12},
    {85, kIsoFixed, kIsoNumeric, 0, 12},
    {86, kIsoFixed, kIsoNumeric, 0, 16},
    {87, kIsoFixed, kIsoNumeric, 0, 16},
    {88, kIsoFixed, kIsoNumeric, 0, 16},
    {89, kIsoFixed, kIsoNumeric, 0, 16},
    {90, kIsoFixed, kIsoNumeric, 0, 42},
    {91, kIsoFixed, kIsoAlphaNumeric, 0, 1},
    {92, kIsoFixed, kIsoAlphaNumeric, 0, 2},
    {93, kIsoFixed, kIsoAlphaNumeric, 0, 5},
    {94, kIsoFixed, kIsoAlphaNumeric, 0, 7},
    {95, kIsoFixed, kIsoAlphaNumeric, 0, 42},
    {96, kIsoFixed, kIsoBinary, 0, 64},
    {97, kIsoFixed, kIsoAlphaNumeric, 0, 17},
    {98, kIsoFixed, kIsoAnyPrintable, 0, 25},
    {99, kIsoLlvar, kIsoNumeric, 0, 11},
    {100, kIsoLlvar, kIsoNumeric, 0, 11},
    {101, kIsoLlvar, kIsoAnyPrintable, 0, 17},
    {102, kIsoLlvar, kIsoAnyPrintable, 0, 28},
    {103, kIsoLlvar, kIsoAnyPrintable, 0, 28},
    {104, kIsoLllvar, kIsoAnyPrintable, 0, 100},
    {105, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {106, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {107, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {108, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {109, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {110, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {111, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {112, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {113, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {114, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {115, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {116, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {117, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {118, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {119, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {120, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {121, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {122, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {123, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {124, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {125, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {126, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {127, kIsoLllvar, kIsoAnyPrintable, 0, 999},
    {128, kIsoFixed, kIsoBinary, 0, 64},
};

// The request definitions: internal code, MTI, processing code ("" for none), slot count and
// slots {bit, value flag, builder} in wire order. Entries 14, 15, 16 and 29 carry code 0 and are
// found by MTI. Entry 33 re-sends a stored offline transaction; its bit-38 slot uses the same
// stored-NSU builder as its bit-11 slot.
const IsoRequestDefinition kL0503Requests[kL0503RequestCount] = {
    // 0
    {12, "0800", "", 7,
     {
      {1, kIsoNoValue, BuildBit1}, {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a},
      {42, kIsoNoValue, BuildBit42a}, {48, kIsoNoValue, BuildBit48a}, {70, kIsoNoValue, BuildBit70a},
      {123, kIsoNoValue, BuildBit123}}},
    // 1
    {105, "0800", "990000", 7,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3a}, {7, kIsoNoValue, BuildBit7a},
      {11, kIsoNoValue, BuildBit11a}, {42, kIsoNoValue, BuildBit42a}, {63, kIsoNoValue, BuildBit63a},
      {70, kIsoNoValue, BuildBit70b}}},
    // 2
    {106, "0800", "910000", 9,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3a}, {7, kIsoNoValue, BuildBit7a},
      {11, kIsoNoValue, BuildBit11a}, {41, kIsoNoValue, BuildBit41a}, {42, kIsoNoValue, BuildBit42b},
      {48, kIsoNoValue, BuildBit48b}, {123, kIsoNoValue, BuildBit123}, {124, kIsoNoValue, BuildBit124a}}},
    // 3
    {107, "9600", "", 9,
     {
      {1, kIsoNoValue, BuildBit1}, {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a},
      {41, kIsoNoValue, BuildBit41a}, {42, kIsoNoValue, BuildBit42b}, {47, kIsoNoValue, BuildBit47a},
      {48, kIsoNoValue, BuildBit48c}, {123, kIsoNoValue, BuildBit123}, {124, kIsoNoValue, BuildBit124a}}},
    // 4
    {48, "0200", "003000", 24,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3a}, {4, kIsoNoValue, BuildBit4a},
      {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a}, {12, kIsoNoValue, BuildBit12a},
      {13, kIsoNoValue, BuildBit13a}, {14, kIsoNoValue, BuildBit14a}, {22, kIsoNoValue, BuildBit22a},
      {23, kIsoNoValue, BuildBit23a}, {32, kIsoNoValue, BuildBit32a}, {35, kIsoNoValue, BuildBit35a},
      {41, kIsoNoValue, BuildBit41a}, {42, kIsoNoValue, BuildBit42b}, {45, kIsoNoValue, BuildBit45},
      {47, kIsoNoValue, BuildBit47a}, {48, kIsoNoValue, BuildBit48d}, {49, kIsoNoValue, BuildBit49a},
      {52, kIsoNoValue, BuildBit52a}, {55, kIsoNoValue, BuildBit55a}, {61, kIsoNoValue, BuildBit61a},
      {63, kIsoNoValue, BuildBit63b}, {123, kIsoNoValue, BuildBit123},
      {124, kIsoValueFromRequest, BuildBit124b}}},
    // 5
    {50, "0200", "003000", 22,
     {
      {1, kIsoNoValue, BuildBit1}, {2, kIsoNoValue, BuildBit2a}, {3, kIsoNoValue, BuildBit3a},
      {4, kIsoNoValue, BuildBit4a}, {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a},
      {12, kIsoNoValue, BuildBit12a}, {13, kIsoNoValue, BuildBit13a}, {14, kIsoNoValue, BuildBit14b},
      {22, kIsoNoValue, BuildBit22a}, {23, kIsoNoValue, BuildBit23a}, {32, kIsoNoValue, BuildBit32a},
      {41, kIsoNoValue, BuildBit41a}, {42, kIsoNoValue, BuildBit42b}, {47, kIsoNoValue, BuildBit47a},
      {48, kIsoNoValue, BuildBit48d}, {49, kIsoNoValue, BuildBit49a}, {52, kIsoNoValue, BuildBit52a},
      {55, kIsoNoValue, BuildBit55a}, {61, kIsoNoValue, BuildBit61a}, {123, kIsoNoValue, BuildBit123},
      {124, kIsoValueFromRequest, BuildBit124b}}},
    // 6
    {56, "0200", "003800", 26,
     {
      {1, kIsoNoValue, BuildBit1}, {2, kIsoNoValue, BuildBit2b}, {3, kIsoNoValue, BuildBit3b},
      {4, kIsoNoValue, BuildBit4a}, {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a},
      {12, kIsoNoValue, BuildBit12a}, {13, kIsoNoValue, BuildBit13a}, {14, kIsoNoValue, BuildBit14a},
      {22, kIsoNoValue, BuildBit22b}, {23, kIsoNoValue, BuildBit23a}, {32, kIsoNoValue, BuildBit32a},
      {35, kIsoNoValue, BuildBit35b}, {41, kIsoNoValue, BuildBit41a}, {42, kIsoNoValue, BuildBit42b},
      {45, kIsoNoValue, BuildBit45}, {47, kIsoNoValue, BuildBit47a}, {48, kIsoNoValue, BuildBit48d},
      {49, kIsoNoValue, BuildBit49a}, {52, kIsoNoValue, BuildBit52b}, {55, kIsoNoValue, BuildBit55a},
      {61, kIsoNoValue, BuildBit61a}, {63, kIsoNoValue, BuildBit63b}, {67, kIsoNoValue, BuildBit67a},
      {123, kIsoNoValue, BuildBit123}, {124, kIsoValueFromRequest, BuildBit124b}}},
    // 7
    {32, "0200", "002000", 25,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3b}, {4, kIsoNoValue, BuildBit4b},
      {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a}, {12, kIsoNoValue, BuildBit12a},
      {13, kIsoNoValue, BuildBit13a}, {14, kIsoNoValue, BuildBit14a}, {22, kIsoNoValue, BuildBit22a},
      {23, kIsoNoValue, BuildBit23a}, {32, kIsoNoValue, BuildBit32a}, {35, kIsoNoValue, BuildBit35a},
      {41, kIsoNoValue, BuildBit41a}, {42, kIsoNoValue, BuildBit42a}, {45, kIsoNoValue, BuildBit45},
      {47, kIsoNoValue, BuildBit47a}, {48, kIsoNoValue, BuildBit48e}, {49, kIsoNoValue, BuildBit49a},
      {52, kIsoNoValue, BuildBit52c}, {54, kIsoNoValue, BuildBit54a}, {55, kIsoNoValue, BuildBit55a},
      {61, kIsoNoValue, BuildBit61a}, {63, kIsoNoValue, BuildBit63b}, {123, kIsoNoValue, BuildBit123},
      {124, kIsoValueFromRequest, BuildBit124b}}},
    // 8
    {34, "0200", "002900", 25,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3a}, {4, kIsoNoValue, BuildBit4a},
      {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a}, {12, kIsoNoValue, BuildBit12a},
      {13, kIsoNoValue, BuildBit13a}, {14, kIsoNoValue, BuildBit14a}, {15, kIsoNoValue, BuildBit15a},
      {22, kIsoNoValue, BuildBit22a}, {23, kIsoNoValue, BuildBit23a}, {32, kIsoNoValue, BuildBit32a},
      {35, kIsoNoValue, BuildBit35a}, {41, kIsoNoValue, BuildBit41a}, {42, kIsoNoValue, BuildBit42a},
      {45, kIsoNoValue, BuildBit45}, {47, kIsoNoValue, BuildBit47a}, {48, kIsoNoValue, BuildBit48e},
      {49, kIsoNoValue, BuildBit49a}, {52, kIsoNoValue, BuildBit52c}, {55, kIsoNoValue, BuildBit55a},
      {61, kIsoNoValue, BuildBit61a}, {63, kIsoNoValue, BuildBit63b}, {123, kIsoNoValue, BuildBit123},
      {124, kIsoValueFromRequest, BuildBit124b}}},
    // 9
    {40, "0200", "173000", 24,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3a}, {4, kIsoNoValue, BuildBit4a},
      {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a}, {12, kIsoNoValue, BuildBit12a},
      {13, kIsoNoValue, BuildBit13a}, {14, kIsoNoValue, BuildBit14a}, {15, kIsoNoValue, BuildBit15b},
      {22, kIsoNoValue, BuildBit22a}, {32, kIsoNoValue, BuildBit32a}, {35, kIsoNoValue, BuildBit35a},
      {41, kIsoNoValue, BuildBit41a}, {42, kIsoNoValue, BuildBit42a}, {45, kIsoNoValue, BuildBit45},
      {47, kIsoNoValue, BuildBit47a}, {48, kIsoNoValue, BuildBit48e}, {49, kIsoNoValue, BuildBit49a},
      {52, kIsoNoValue, BuildBit52c}, {61, kIsoNoValue, BuildBit61a}, {63, kIsoNoValue, BuildBit63b},
      {67, kIsoNoValue, BuildBit67b}, {123, kIsoNoValue, BuildBit123},
      {124, kIsoValueFromRequest, BuildBit124b}}},
    // 10
    {36, "0200", "002000", 25,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3a}, {4, kIsoNoValue, BuildBit4a},
      {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a}, {12, kIsoNoValue, BuildBit12a},
      {13, kIsoNoValue, BuildBit13a}, {14, kIsoNoValue, BuildBit14a}, {22, kIsoNoValue, BuildBit22a},
      {23, kIsoNoValue, BuildBit23a}, {32, kIsoNoValue, BuildBit32a}, {35, kIsoNoValue, BuildBit35a},
      {41, kIsoNoValue, BuildBit41a}, {42, kIsoNoValue, BuildBit42a}, {45, kIsoNoValue, BuildBit45},
      {47, kIsoNoValue, BuildBit47a}, {48, kIsoNoValue, BuildBit48e}, {49, kIsoNoValue, BuildBit49a},
      {52, kIsoNoValue, BuildBit52c}, {55, kIsoNoValue, BuildBit55a}, {61, kIsoNoValue, BuildBit61a},
      {63, kIsoNoValue, BuildBit63b}, {67, kIsoNoValue, BuildBit67a}, {123, kIsoNoValue, BuildBit123},
      {124, kIsoValueFromRequest, BuildBit124b}}},
    // 11
    {35, "0400", "200020", 20,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3b}, {4, kIsoNoValue, BuildBit4b},
      {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a}, {12, kIsoNoValue, BuildBit12a},
      {13, kIsoNoValue, BuildBit13a}, {14, kIsoNoValue, BuildBit14c}, {22, kIsoNoValue, BuildBit22c},
      {32, kIsoNoValue, BuildBit32a}, {39, kIsoNoValue, BuildBit39a}, {41, kIsoNoValue, BuildBit41a},
      {42, kIsoNoValue, BuildBit42a}, {47, kIsoNoValue, BuildBit47a}, {49, kIsoNoValue, BuildBit49a},
      {54, kIsoNoValue, BuildBit54b}, {61, kIsoNoValue, BuildBit61a}, {90, kIsoNoValue, BuildBit90a},
      {123, kIsoNoValue, BuildBit123}, {124, kIsoValueFromRequest, BuildBit124b}}},
    // 12
    {54, "0400", "200030", 19,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3a}, {4, kIsoNoValue, BuildBit4a},
      {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a}, {12, kIsoNoValue, BuildBit12a},
      {13, kIsoNoValue, BuildBit13a}, {14, kIsoNoValue, BuildBit14c}, {22, kIsoNoValue, BuildBit22c},
      {32, kIsoNoValue, BuildBit32a}, {39, kIsoNoValue, BuildBit39a}, {41, kIsoNoValue, BuildBit41a},
      {42, kIsoNoValue, BuildBit42c}, {47, kIsoNoValue, BuildBit47a}, {49, kIsoNoValue, BuildBit49a},
      {61, kIsoNoValue, BuildBit61a}, {90, kIsoNoValue, BuildBit90a}, {123, kIsoNoValue, BuildBit123},
      {124, kIsoValueFromRequest, BuildBit124b}}},
    // 13
    {55, "0400", "200030", 19,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3a}, {4, kIsoNoValue, BuildBit4a},
      {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a}, {12, kIsoNoValue, BuildBit12a},
      {13, kIsoNoValue, BuildBit13a}, {14, kIsoNoValue, BuildBit14c}, {22, kIsoNoValue, BuildBit22c},
      {32, kIsoNoValue, BuildBit32a}, {39, kIsoNoValue, BuildBit39a}, {41, kIsoNoValue, BuildBit41a},
      {42, kIsoNoValue, BuildBit42c}, {47, kIsoNoValue, BuildBit47a}, {49, kIsoNoValue, BuildBit49a},
      {61, kIsoNoValue, BuildBit61a}, {90, kIsoNoValue, BuildBit90a}, {123, kIsoNoValue, BuildBit123},
      {124, kIsoValueFromRequest, BuildBit124b}}},
    // 14
    {0, "0420", "", 22,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3c}, {4, kIsoNoValue, BuildBit4c},
      {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11b}, {12, kIsoNoValue, BuildBit12b},
      {13, kIsoNoValue, BuildBit13b}, {14, kIsoNoValue, BuildBit14d}, {22, kIsoNoValue, BuildBit22d},
      {32, kIsoNoValue, BuildBit32b}, {39, kIsoNoValue, BuildBit39b}, {41, kIsoNoValue, BuildBit41b},
      {42, kIsoNoValue, BuildBit42d}, {47, kIsoNoValue, BuildBit47b}, {48, kIsoNoValue, BuildBit48f},
      {49, kIsoNoValue, BuildBit49b}, {54, kIsoNoValue, BuildBit54c}, {61, kIsoNoValue, BuildBit61b},
      {62, kIsoNoValue, BuildBit62a}, {90, kIsoNoValue, BuildBit90b}, {123, kIsoNoValue, BuildBit123},
      {124, kIsoNoValue, BuildBit124c}}},
    // 15
    {0, "9300", "", 18,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3c}, {4, kIsoNoValue, BuildBit4c},
      {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11b}, {12, kIsoNoValue, BuildBit12b},
      {13, kIsoNoValue, BuildBit13b}, {22, kIsoNoValue, BuildBit22d}, {32, kIsoNoValue, BuildBit32b},
      {39, kIsoNoValue, BuildBit39b}, {41, kIsoNoValue, BuildBit41b}, {42, kIsoNoValue, BuildBit42d},
      {47, kIsoNoValue, BuildBit47c}, {49, kIsoNoValue, BuildBit49b}, {61, kIsoNoValue, BuildBit61b},
      {90, kIsoNoValue, BuildBit90b}, {123, kIsoNoValue, BuildBit123}, {124, kIsoNoValue, BuildBit124c}}},
    // 16
    {0, "0610", "", 11,
     {
      {1, kIsoNoValue, BuildBit1}, {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11c},
      {12, kIsoNoValue, BuildBit12c}, {13, kIsoNoValue, BuildBit13c}, {39, kIsoNoValue, BuildBit39c},
      {42, kIsoNoValue, BuildBit42e}, {47, kIsoNoValue, BuildBit47d}, {123, kIsoNoValue, BuildBit123},
      {125, kIsoNoValue, BuildBit125}, {127, kIsoNoValue, BuildBit127a}}},
    // 17
    {99, "9060", "", 8,
     {
      {1, kIsoNoValue, BuildBit1}, {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a},
      {41, kIsoNoValue, BuildBit41a}, {42, kIsoNoValue, BuildBit42a}, {61, kIsoNoValue, BuildBit61a},
      {123, kIsoNoValue, BuildBit123}, {124, kIsoValueFromRequest, BuildBit124b}}},
    // 18
    {58, "0400", "200030", 19,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3a}, {4, kIsoNoValue, BuildBit4a},
      {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a}, {12, kIsoNoValue, BuildBit12a},
      {13, kIsoNoValue, BuildBit13a}, {14, kIsoNoValue, BuildBit14c}, {22, kIsoNoValue, BuildBit22c},
      {32, kIsoNoValue, BuildBit32a}, {39, kIsoNoValue, BuildBit39a}, {41, kIsoNoValue, BuildBit41a},
      {42, kIsoNoValue, BuildBit42c}, {49, kIsoNoValue, BuildBit49a}, {61, kIsoNoValue, BuildBit61a},
      {90, kIsoNoValue, BuildBit90c}, {123, kIsoNoValue, BuildBit123},
      {124, kIsoValueFromRequest, BuildBit124b}, {127, kIsoNoValue, BuildBit127b}}},
    // 19
    {39, "0100", "383000", 23,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3a}, {4, kIsoNoValue, BuildBit4a},
      {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a}, {12, kIsoNoValue, BuildBit12a},
      {13, kIsoNoValue, BuildBit13a}, {15, kIsoNoValue, BuildBit15b}, {22, kIsoNoValue, BuildBit22a},
      {32, kIsoNoValue, BuildBit32a}, {35, kIsoNoValue, BuildBit35a}, {41, kIsoNoValue, BuildBit41a},
      {42, kIsoNoValue, BuildBit42a}, {45, kIsoNoValue, BuildBit45}, {47, kIsoNoValue, BuildBit47a},
      {48, kIsoNoValue, BuildBit48e}, {49, kIsoNoValue, BuildBit49a}, {52, kIsoNoValue, BuildBit52c},
      {61, kIsoNoValue, BuildBit61a}, {63, kIsoNoValue, BuildBit63b}, {67, kIsoNoValue, BuildBit67b},
      {123, kIsoNoValue, BuildBit123}, {124, kIsoValueFromRequest, BuildBit124b}}},
    // 20
    {18, "0100", "003000", 25,
     {
      {1, kIsoNoValue, BuildBit1}, {2, kIsoNoValue, BuildBit2b}, {3, kIsoNoValue, BuildBit3a},
      {4, kIsoNoValue, BuildBit4a}, {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a},
      {12, kIsoNoValue, BuildBit12a}, {13, kIsoNoValue, BuildBit13a}, {14, kIsoNoValue, BuildBit14a},
      {22, kIsoNoValue, BuildBit22b}, {23, kIsoNoValue, BuildBit23a}, {32, kIsoNoValue, BuildBit32a},
      {35, kIsoNoValue, BuildBit35b}, {41, kIsoNoValue, BuildBit41a}, {42, kIsoNoValue, BuildBit42a},
      {45, kIsoNoValue, BuildBit45}, {47, kIsoNoValue, BuildBit47a}, {48, kIsoNoValue, BuildBit48d},
      {49, kIsoNoValue, BuildBit49a}, {52, kIsoNoValue, BuildBit52d}, {55, kIsoNoValue, BuildBit55a},
      {61, kIsoNoValue, BuildBit61a}, {63, kIsoNoValue, BuildBit63b}, {123, kIsoNoValue, BuildBit123},
      {124, kIsoValueFromRequest, BuildBit124b}}},
    // 21
    {26, "0400", "003000", 22,
     {
      {1, kIsoNoValue, BuildBit1}, {2, kIsoNoValue, BuildBit2a}, {3, kIsoNoValue, BuildBit3a},
      {4, kIsoNoValue, BuildBit4a}, {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a},
      {12, kIsoNoValue, BuildBit12a}, {13, kIsoNoValue, BuildBit13a}, {14, kIsoNoValue, BuildBit14e},
      {22, kIsoNoValue, BuildBit22b}, {32, kIsoNoValue, BuildBit32a}, {39, kIsoNoValue, BuildBit39a},
      {41, kIsoNoValue, BuildBit41a}, {42, kIsoNoValue, BuildBit42a}, {47, kIsoNoValue, BuildBit47a},
      {48, kIsoNoValue, BuildBit48g}, {49, kIsoNoValue, BuildBit49a}, {52, kIsoNoValue, BuildBit52d},
      {61, kIsoNoValue, BuildBit61a}, {90, kIsoNoValue, BuildBit90d}, {123, kIsoNoValue, BuildBit123},
      {124, kIsoValueFromRequest, BuildBit124b}}},
    // 22
    {25, "0220", "003000", 26,
     {
      {1, kIsoNoValue, BuildBit1}, {2, kIsoNoValue, BuildBit2b}, {3, kIsoNoValue, BuildBit3a},
      {4, kIsoNoValue, BuildBit4a}, {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a},
      {12, kIsoNoValue, BuildBit12a}, {13, kIsoNoValue, BuildBit13a}, {14, kIsoNoValue, BuildBit14f},
      {22, kIsoNoValue, BuildBit22b}, {23, kIsoNoValue, BuildBit23a}, {32, kIsoNoValue, BuildBit32a},
      {35, kIsoNoValue, BuildBit35b}, {41, kIsoNoValue, BuildBit41a}, {42, kIsoNoValue, BuildBit42a},
      {45, kIsoNoValue, BuildBit45}, {47, kIsoNoValue, BuildBit47a}, {48, kIsoNoValue, BuildBit48h},
      {49, kIsoNoValue, BuildBit49a}, {52, kIsoNoValue, BuildBit52d}, {55, kIsoNoValue, BuildBit55a},
      {61, kIsoNoValue, BuildBit61a}, {63, kIsoNoValue, BuildBit63b}, {67, kIsoNoValue, BuildBit67a},
      {123, kIsoNoValue, BuildBit123}, {124, kIsoValueFromRequest, BuildBit124b}}},
    // 23
    {27, "0400", "003000", 22,
     {
      {1, kIsoNoValue, BuildBit1}, {2, kIsoNoValue, BuildBit2a}, {3, kIsoNoValue, BuildBit3a},
      {4, kIsoNoValue, BuildBit4a}, {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a},
      {12, kIsoNoValue, BuildBit12a}, {13, kIsoNoValue, BuildBit13a}, {14, kIsoNoValue, BuildBit14g},
      {22, kIsoNoValue, BuildBit22c}, {32, kIsoNoValue, BuildBit32a}, {39, kIsoNoValue, BuildBit39a},
      {41, kIsoNoValue, BuildBit41a}, {42, kIsoNoValue, BuildBit42a}, {47, kIsoNoValue, BuildBit47a},
      {48, kIsoNoValue, BuildBit48g}, {49, kIsoNoValue, BuildBit49a}, {52, kIsoNoValue, BuildBit52d},
      {61, kIsoNoValue, BuildBit61a}, {90, kIsoNoValue, BuildBit90d}, {123, kIsoNoValue, BuildBit123},
      {124, kIsoValueFromRequest, BuildBit124b}}},
    // 24
    {160, "0200", "009000", 24,
     {
      {1, kIsoNoValue, BuildBit1}, {2, kIsoNoValue, BuildBit2b}, {3, kIsoNoValue, BuildBit3a},
      {4, kIsoNoValue, BuildBit4a}, {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a},
      {12, kIsoNoValue, BuildBit12a}, {13, kIsoNoValue, BuildBit13a}, {14, kIsoNoValue, BuildBit14a},
      {22, kIsoNoValue, BuildBit22e}, {32, kIsoNoValue, BuildBit32c}, {35, kIsoNoValue, BuildBit35b},
      {41, kIsoNoValue, BuildBit41a}, {42, kIsoNoValue, BuildBit42a}, {45, kIsoNoValue, BuildBit45},
      {47, kIsoNoValue, BuildBit47a}, {48, kIsoNoValue, BuildBit48i}, {49, kIsoNoValue, BuildBit49a},
      {52, kIsoNoValue, BuildBit52d}, {61, kIsoNoValue, BuildBit61a}, {62, kIsoNoValue, BuildBit62b},
      {63, kIsoNoValue, BuildBit63b}, {123, kIsoNoValue, BuildBit123},
      {124, kIsoValueFromRequest, BuildBit124b}}},
    // 25
    {175, "0400", "019000", 20,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3b}, {4, kIsoNoValue, BuildBit4a},
      {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a}, {12, kIsoNoValue, BuildBit12a},
      {13, kIsoNoValue, BuildBit13a}, {14, kIsoNoValue, BuildBit14c}, {22, kIsoNoValue, BuildBit22c},
      {32, kIsoNoValue, BuildBit32a}, {39, kIsoNoValue, BuildBit39a}, {41, kIsoNoValue, BuildBit41a},
      {42, kIsoNoValue, BuildBit42a}, {47, kIsoNoValue, BuildBit47a}, {49, kIsoNoValue, BuildBit49a},
      {61, kIsoNoValue, BuildBit61a}, {62, kIsoNoValue, BuildBit62c}, {90, kIsoNoValue, BuildBit90e},
      {123, kIsoNoValue, BuildBit123}, {124, kIsoValueFromRequest, BuildBit124b}}},
    // 26
    {170, "0100", "399000", 24,
     {
      {1, kIsoNoValue, BuildBit1}, {2, kIsoNoValue, BuildBit2b}, {3, kIsoNoValue, BuildBit3a},
      {4, kIsoNoValue, BuildBit4a}, {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a},
      {12, kIsoNoValue, BuildBit12a}, {13, kIsoNoValue, BuildBit13a}, {14, kIsoNoValue, BuildBit14a},
      {22, kIsoNoValue, BuildBit22e}, {32, kIsoNoValue, BuildBit32c}, {35, kIsoNoValue, BuildBit35b},
      {41, kIsoNoValue, BuildBit41a}, {42, kIsoNoValue, BuildBit42a}, {45, kIsoNoValue, BuildBit45},
      {47, kIsoNoValue, BuildBit47a}, {48, kIsoNoValue, BuildBit48i}, {49, kIsoNoValue, BuildBit49a},
      {52, kIsoNoValue, BuildBit52d}, {61, kIsoNoValue, BuildBit61a}, {62, kIsoNoValue, BuildBit62b},
      {63, kIsoNoValue, BuildBit63b}, {123, kIsoNoValue, BuildBit123},
      {124, kIsoValueFromRequest, BuildBit124b}}},
    // 27
    {22, "0100", "393000", 19,
     {
      {1, kIsoNoValue, BuildBit1}, {2, kIsoNoValue, BuildBit2a}, {3, kIsoNoValue, BuildBit3a},
      {4, kIsoNoValue, BuildBit4d}, {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a},
      {12, kIsoNoValue, BuildBit12a}, {13, kIsoNoValue, BuildBit13a}, {14, kIsoNoValue, BuildBit14b},
      {22, kIsoNoValue, BuildBit22f}, {32, kIsoNoValue, BuildBit32a}, {41, kIsoNoValue, BuildBit41a},
      {42, kIsoNoValue, BuildBit42a}, {47, kIsoNoValue, BuildBit47a}, {48, kIsoNoValue, BuildBit48j},
      {49, kIsoNoValue, BuildBit49a}, {61, kIsoNoValue, BuildBit61a}, {123, kIsoNoValue, BuildBit123},
      {124, kIsoValueFromRequest, BuildBit124b}}},
    // 28
    {64, "0200", "002800", 22,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3a}, {4, kIsoNoValue, BuildBit4a},
      {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a}, {12, kIsoNoValue, BuildBit12a},
      {13, kIsoNoValue, BuildBit13a}, {22, kIsoNoValue, BuildBit22a}, {23, kIsoNoValue, BuildBit23a},
      {32, kIsoNoValue, BuildBit32a}, {35, kIsoNoValue, BuildBit35c}, {41, kIsoNoValue, BuildBit41a},
      {42, kIsoNoValue, BuildBit42a}, {47, kIsoNoValue, BuildBit47a}, {48, kIsoNoValue, BuildBit48k},
      {49, kIsoNoValue, BuildBit49a}, {52, kIsoNoValue, BuildBit52c}, {55, kIsoNoValue, BuildBit55a},
      {61, kIsoNoValue, BuildBit61a}, {63, kIsoNoValue, BuildBit63b}, {123, kIsoNoValue, BuildBit123},
      {124, kIsoValueFromRequest, BuildBit124b}}},
    // 29
    {0, "9200", "900800", 16,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3a}, {4, kIsoNoValue, BuildBit4a},
      {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a}, {12, kIsoNoValue, BuildBit12a},
      {13, kIsoNoValue, BuildBit13a}, {22, kIsoNoValue, BuildBit22a}, {41, kIsoNoValue, BuildBit41a},
      {42, kIsoNoValue, BuildBit42a}, {47, kIsoNoValue, BuildBit47a}, {48, kIsoNoValue, BuildBit48l},
      {49, kIsoNoValue, BuildBit49a}, {61, kIsoNoValue, BuildBit61a}, {123, kIsoNoValue, BuildBit123},
      {124, kIsoValueFromRequest, BuildBit124b}}},
    // 30
    {100, "9500", "", 7,
     {
      {1, kIsoNoValue, BuildBit1}, {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a},
      {41, kIsoNoValue, BuildBit41a}, {42, kIsoNoValue, BuildBit42a}, {61, kIsoNoValue, BuildBit61a},
      {123, kIsoNoValue, BuildBit123}}},
    // 31
    {65, "0400", "280020", 19,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3a}, {4, kIsoNoValue, BuildBit4a},
      {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a}, {12, kIsoNoValue, BuildBit12a},
      {13, kIsoNoValue, BuildBit13a}, {22, kIsoNoValue, BuildBit22a}, {32, kIsoNoValue, BuildBit32a},
      {39, kIsoNoValue, BuildBit39a}, {41, kIsoNoValue, BuildBit41a}, {42, kIsoNoValue, BuildBit42a},
      {47, kIsoNoValue, BuildBit47a}, {48, kIsoNoValue, BuildBit48m}, {49, kIsoNoValue, BuildBit49a},
      {61, kIsoNoValue, BuildBit61a}, {90, kIsoNoValue, BuildBit90a}, {123, kIsoNoValue, BuildBit123},
      {124, kIsoValueFromRequest, BuildBit124b}}},
    // 32
    {130, "0220", "000000", 25,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3d}, {4, kIsoNoValue, BuildBit4a},
      {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a}, {12, kIsoNoValue, BuildBit12a},
      {13, kIsoNoValue, BuildBit13a}, {14, kIsoNoValue, BuildBit14a}, {22, kIsoNoValue, BuildBit22a},
      {23, kIsoNoValue, BuildBit23a}, {32, kIsoNoValue, BuildBit32a}, {35, kIsoNoValue, BuildBit35d},
      {38, kIsoNoValue, BuildBit38a}, {39, kIsoNoValue, BuildBit39d}, {41, kIsoNoValue, BuildBit41a},
      {42, kIsoNoValue, BuildBit42a}, {47, kIsoNoValue, BuildBit47e}, {48, kIsoNoValue, BuildBit48n},
      {49, kIsoNoValue, BuildBit49a}, {55, kIsoNoValue, BuildBit55b}, {60, kIsoNoValue, BuildBit60a},
      {61, kIsoNoValue, BuildBit61d}, {67, kIsoNoValue, BuildBit67a}, {123, kIsoNoValue, BuildBit123},
      {124, kIsoValueFromRequest, BuildBit124b}}},
    // 33
    {131, "0220", "000000", 26,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3e}, {4, kIsoNoValue, BuildBit4e},
      {7, kIsoNoValue, BuildBit7b}, {11, kIsoNoValue, BuildBit11d}, {12, kIsoNoValue, BuildBit12d},
      {13, kIsoNoValue, BuildBit13d}, {14, kIsoNoValue, BuildBit14h}, {22, kIsoNoValue, BuildBit22g},
      {23, kIsoNoValue, BuildBit23b}, {32, kIsoNoValue, BuildBit32d}, {35, kIsoNoValue, BuildBit35e},
      {38, kIsoNoValue, BuildBit11d}, {39, kIsoNoValue, BuildBit39e}, {41, kIsoNoValue, BuildBit41c},
      {42, kIsoNoValue, BuildBit42f}, {47, kIsoNoValue, BuildBit47f}, {48, kIsoNoValue, BuildBit48o},
      {49, kIsoNoValue, BuildBit49c}, {55, kIsoNoValue, BuildBit55c}, {60, kIsoNoValue, BuildBit60b},
      {61, kIsoNoValue, BuildBit61c}, {67, kIsoNoValue, BuildBit67c}, {123, kIsoNoValue, BuildBit123},
      {124, kIsoValueFromRequest, BuildBit124d}, {127, kIsoNoValue, BuildBit127c}}},
    // 34
    {103, "0800", "940000", 8,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3a}, {11, kIsoNoValue, BuildBit11a},
      {41, kIsoNoValue, BuildBit41a}, {42, kIsoNoValue, BuildBit42b}, {47, kIsoNoValue, BuildBit47g},
      {123, kIsoNoValue, BuildBit123}, {124, kIsoNoValue, BuildBit124b}}},
    // 35
    {109, "9080", "", 23,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3b}, {4, kIsoNoValue, BuildBit4d},
      {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11a}, {12, kIsoNoValue, BuildBit12a},
      {13, kIsoNoValue, BuildBit13a}, {14, kIsoNoValue, BuildBit14b}, {15, kIsoNoValue, BuildBit15a},
      {22, kIsoNoValue, BuildBit22a}, {32, kIsoNoValue, BuildBit32a}, {35, kIsoNoValue, BuildBit35c},
      {41, kIsoNoValue, BuildBit41a}, {42, kIsoNoValue, BuildBit42a}, {47, kIsoNoValue, BuildBit47a},
      {48, kIsoNoValue, BuildBit48p}, {49, kIsoNoValue, BuildBit49a}, {52, kIsoNoValue, BuildBit52d},
      {55, kIsoNoValue, BuildBit55a}, {61, kIsoNoValue, BuildBit61a}, {63, kIsoNoValue, BuildBit63b},
      {123, kIsoNoValue, BuildBit123}, {124, kIsoValueFromRequest, BuildBit124b}}},
};

// Each row is a confirmation MTI, a slot count and the slots in ascending bit order. Unlike a
// request row it has no internal code or processing code, so the MTI is its only key and must stay
// unique in the table. The count is typed by hand and must equal the slots listed, because loops
// over a row stop at it: "9062" says 8 and lists bits 1, 7, 11, 15, 39, 42, 123 and 127. "0222" is
// "0202" without bit 62, and "9092" has the bits of "0222" but fills bit 4 with BuildBit4d instead
// of BuildBit4f.
const IsoConfirmationDefinition kL0503Confirmations[kL0503ConfirmationCount] = {
    // 0
    {"0202", 15,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3f}, {4, kIsoNoValue, BuildBit4f},
      {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11e}, {15, kIsoNoValue, BuildBit15c},
      {22, kIsoNoValue, BuildBit22h}, {32, kIsoNoValue, BuildBit32e}, {39, kIsoNoValue, BuildBit39f},
      {41, kIsoNoValue, BuildBit41d}, {42, kIsoNoValue, BuildBit42g}, {47, kIsoNoValue, BuildBit47h},
      {49, kIsoNoValue, BuildBit49a}, {62, kIsoNoValue, BuildBit62d}, {127, kIsoNoValue, BuildBit127d}}},
    // 1
    {"9062", 8,
     {
      {1, kIsoNoValue, BuildBit1}, {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11e},
      {15, kIsoNoValue, BuildBit15c}, {39, kIsoNoValue, BuildBit39f}, {42, kIsoNoValue, BuildBit42g},
      {123, kIsoNoValue, BuildBit123}, {127, kIsoNoValue, BuildBit127d}}},
    // 2
    {"0222", 14,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3f}, {4, kIsoNoValue, BuildBit4f},
      {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11e}, {15, kIsoNoValue, BuildBit15c},
      {22, kIsoNoValue, BuildBit22h}, {32, kIsoNoValue, BuildBit32e}, {39, kIsoNoValue, BuildBit39f},
      {41, kIsoNoValue, BuildBit41d}, {42, kIsoNoValue, BuildBit42g}, {47, kIsoNoValue, BuildBit47h},
      {49, kIsoNoValue, BuildBit49a}, {127, kIsoNoValue, BuildBit127d}}},
    // 3
    {"9502", 9,
     {
      {1, kIsoNoValue, BuildBit1}, {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11e},
      {15, kIsoNoValue, BuildBit15c}, {39, kIsoNoValue, BuildBit39f}, {42, kIsoNoValue, BuildBit42g},
      {123, kIsoNoValue, BuildBit123}, {124, kIsoNoValue, BuildBit124e}, {127, kIsoNoValue, BuildBit127d}}},
    // 4
    {"9202", 13,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3f}, {4, kIsoNoValue, BuildBit4f},
      {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11e}, {15, kIsoNoValue, BuildBit15c},
      {39, kIsoNoValue, BuildBit39f}, {41, kIsoNoValue, BuildBit41d}, {42, kIsoNoValue, BuildBit42g},
      {49, kIsoNoValue, BuildBit49a}, {123, kIsoNoValue, BuildBit123}, {124, kIsoNoValue, BuildBit124e},
      {127, kIsoNoValue, BuildBit127d}}},
    // 5
    {"9092", 14,
     {
      {1, kIsoNoValue, BuildBit1}, {3, kIsoNoValue, BuildBit3f}, {4, kIsoNoValue, BuildBit4d},
      {7, kIsoNoValue, BuildBit7a}, {11, kIsoNoValue, BuildBit11e}, {15, kIsoNoValue, BuildBit15c},
      {22, kIsoNoValue, BuildBit22h}, {32, kIsoNoValue, BuildBit32e}, {39, kIsoNoValue, BuildBit39f},
      {41, kIsoNoValue, BuildBit41d}, {42, kIsoNoValue, BuildBit42g}, {47, kIsoNoValue, BuildBit47h},
      {49, kIsoNoValue, BuildBit49a}, {127, kIsoNoValue, BuildBit127d}}},
};
// The initializers are positional: name, field table and count, request table and count,
// confirmation table and count. Each count has to describe the array just before it, since the
// Find...In functions take their loop bounds from here and have no other way to know where a table
// ends. The bundle holds pointers to the arrays above, not copies, so an edit to a row is seen by
// every user of the bundle.
const HostMessageTables kL0503Tables = {
    "L0503", kFieldDefinitions, kIsoFieldCount, kL0503Requests, kL0503RequestCount,
    kL0503Confirmations, kL0503ConfirmationCount,
};

// Override set through SetHostMessageTables and read by ActiveHostTables. Null does not mean that
// there are no tables; it means the choice falls to the layout rules, and after them to L0503. The
// object pointed to belongs to the caller and is not freed here.
const HostMessageTables* g_active = nullptr;

// ----- layout L0502 ----------------------------------------------------------------------------
// The layout-L0502 tables are the layout-L0503 rows with the builders of a few (code, bit) slots
// exchanged; they are put together once, on first use.

bool CodeIn(uint8_t code, std::initializer_list<uint8_t> codes)
{
    // A linear scan is enough, as the lists hold about ten codes and the function runs only while
    // the L0502 tables are being built. The list elements are uint8_t, so a constant above 255 in
    // a braced list is a narrowing error at compile time and cannot wrap round to another code.
    for (uint8_t c : codes)
        if (c == code) return true;
    // Code 0 ends here for the lists used below, since none of them contains it. The request
    // entries that are found by MTI therefore never match a rule that depends on the code.
    return false;
}

// Chooses the L0502 builder for one request slot, looking at the bit first and then, where the
// rule needs it, at the request's code or the builder already in the slot. The slot passed in
// still carries its L0503 builder, which is both the input to the bit-52 rule and the result when
// no rule applies. For code 50 this changes bits 23, 52, 55 and 123 and leaves the other 18 of its
// 22 slots alone. Code 105 has none of the bits handled here, so its row comes out the same in
// both layouts.
IsoFieldBuilderFn L0502Builder(uint8_t code, const IsoFieldBuilder& slot)
{
    // The cases are independent: each either returns a replacement or breaks out to the common
    // return below the switch. A new exchange for another bit needs its own case, and must end in
    // one of those two ways so that it does not run on into the next bit's rule.
    switch (slot.bit) {
    // The ten codes are the request rows that fill bit 23 with BuildBit23a. The one other row with
    // a bit 23, code 131, re-sends stored data and keeps BuildBit23b, so it must stay out of this
    // list. A new row with bit 23 is not picked up by itself; its code has to be added here if it
    // should use the L0502 builder.
    case 23:
        if (CodeIn(code, {48, 50, 56, 32, 34, 36, 18, 25, 64, 130})) return BuildBit23PanSequence;
        // Reached by code 131 only, as the table stands, and leads to the return of the slot's own
        // builder.
        break;
    // Only the stored re-send, code 131, changes: its BuildBit39e gives way to BuildBit39a, the
    // builder that the "0400" requests use for this bit. Code 130, the other "0220" row with a bit
    // 39, keeps BuildBit39d, and the "0420", "9300" and "0610" rows also keep what they have.
    case 39:
        if (code == 131) return BuildBit39a;
        break;
    // This rule goes by the builder and not by the code. BuildBit52a is used by codes 48 and 50,
    // and BuildBit52c by codes 32, 34, 40, 36, 39 and 64; all eight move to BuildBit52PinBlock.
    // Code 56 with BuildBit52b and the rows with BuildBit52d, such as 18 and 160, are left as they
    // are. Giving an L0503 row a different bit-52 builder can therefore change its L0502 row as
    // well.
    case 52:
        if (slot.builder == BuildBit52a || slot.builder == BuildBit52c) return BuildBit52PinBlock;
        break;
    // Three outcomes are possible for this bit. Code 130 gets MontaDadosChipOff, the ten codes of
    // the list get MontaDadosChip in place of BuildBit55a, and code 131 matches neither test and
    // keeps BuildBit55c.
    case 55:
        if (code == 130) return MontaDadosChipOff;
        // This list is close to the one for bit 23 but not the same, so the two cannot be merged.
        // It has 109, whose row carries bit 55 but no bit 23, and it leaves out 130, which the
        // line above has already dealt with.
        if (CodeIn(code, {48, 50, 56, 32, 34, 36, 18, 25, 64, 109})) return MontaDadosChip;
        break;
    // No code test here: every request row that has a bit 123 gets the layout tag, including the
    // code-0 rows "0420", "9300", "0610" and "9200". The constructor below makes the same exchange
    // for confirmations, so a change to one of the two places normally needs the other too, or
    // requests and confirmations of L0502 would fill this bit differently.
    case 123:
        return BuildBit123LayoutTag;
    // Covers the bits that are the same in both layouts, which is the large majority of slots, for
    // example 1, 3, 4, 7 and 11.
    default:
        break;
    }
    // Common exit for bits without a rule and for codes that a rule does not name. Returning the
    // present builder instead of null lets the caller assign the result to each slot without a
    // test.
    return slot.builder;
}

// Holds the L0502 rows and the bundle that describes them in one object, so that they share one
// lifetime. Only the rows are stored here; the field definitions are the same array that L0503
// uses.
struct L0502Tables {
    // Same length and same order as the L0503 table, so an index means the same request in both
    // layouts: entry 33 is code 131 in either one. Adding a row to L0503 adds it here too, through
    // the shared count.
    IsoRequestDefinition requests[kL0503RequestCount];
    // These are separate copies because the L0503 array is const and stays in use for its own
    // layout. Changing a builder here does not touch the L0503 row.
    IsoConfirmationDefinition confirmations[kL0503ConfirmationCount];
    // Its pointers lead to the two arrays of this same object. A copied or moved L0502Tables would
    // still point at the arrays of the source, so the object has to stay where it was constructed;
    // the static in CorvanetL0502HostTables sees to that.
    HostMessageTables tables;

    // Copies each L0503 row first and then adjusts the copy in place, and fills in the bundle at
    // the end. Nothing is looked up through ActiveHostTables, so the result does not depend on the
    // layout in force or on an override at the moment of construction.
    L0502Tables()
    {
        // Every row is visited, the code-0 ones included, because the bit-123 exchange applies to
        // them as well.
        for (int i = 0; i < kL0503RequestCount; ++i) {
            // The assignment copies the whole row, slots included, so MTI, processing code, slot
            // order and value flags come over unchanged. It has to come before the inner loop,
            // which reads the count, the code and the old builders from the copy.
            requests[i] = kL0503Requests[i];
            // The bound is the row's own count, so slots beyond it are not visited. A count that
            // is too small would leave the last slots with their L0503 builders; as bits 123 and
            // 124 stand at the end of most rows, the layout tag would be among the first to be
            // missed.
            for (int f = 0; f < requests[i].fieldCount; ++f)
                requests[i].fields[f].builder = L0502Builder(requests[i].code, requests[i].fields[f]);
        }
        // Confirmations are handled apart from requests because they have no code to pass to
        // L0502Builder, and bit 123 is the only one that differs for them.
        for (int i = 0; i < kL0503ConfirmationCount; ++i) {
            // Again a full copy before any change, so a row without bit 123 ends up equal to its
            // L0503 row. That is the case for "0202", "0222" and "9092".
            confirmations[i] = kL0503Confirmations[i];
            // The test on the bit finds the slot wherever it stands in the row, so reordering or
            // inserting slots needs no change here. It takes effect in "9062", "9502" and "9202".
            // Bit 39 keeps BuildBit39f in all rows, since the bit-39 rule above concerns a request
            // only.
            for (int f = 0; f < confirmations[i].fieldCount; ++f)
                if (confirmations[i].fields[f].bit == 123) confirmations[i].fields[f].builder = BuildBit123LayoutTag;
        }
        // The names requests and confirmations are the member arrays here, which turn into
        // pointers to their first rows. The order of values is the one used for kL0503Tables.
        // Sharing kFieldDefinitions means that a format or length changed there changes for both
        // layouts at once.
        tables = {"L0502", kFieldDefinitions, kIsoFieldCount, requests, kL0503RequestCount,
                  confirmations, kL0503ConfirmationCount};
    }
};

}  // namespace

// Gives access to the derived tables without exposing the type that owns them. It takes no
// arguments and returns a reference, so it can serve directly as a table source for code that
// selects a layout.
const HostMessageTables& CorvanetL0502HostTables()
{
    // A function-local static is constructed when control first passes here, and the language
    // makes concurrent first callers wait until that is done. Later calls skip the construction,
    // so the copying is paid for once. Being const, the rows cannot be altered through this object
    // afterwards.
    static const L0502Tables tables;
    // The reference stays valid until the program ends, as do the row pointers inside it, so
    // callers may keep them and must not free them.
    return tables.tables;
}

// Counterpart of CorvanetL0502HostTables for the layout whose rows are written out above. It
// always returns L0503, whatever override or layout rules are in force; callers who want the
// tables in use should go through ActiveHostTables.
const HostMessageTables& CorvanetL0503HostTables()
{
    // Nothing is built here, as the bundle is a namespace-scope constant; repeated calls return
    // the same object.
    return kL0503Tables;
}

// Returns the first element of the shared array without its length, so a caller must keep to
// kIsoFieldCount entries. Entries are zero-based while bits start at 1: bit 37, fixed alphanumeric
// of length 12, is element 36. The result ignores any override, whereas FindFieldDefinition
// searches the tables in force.
const IsoFieldDefinition* IsoFieldDefinitions()
{
    return kFieldDefinitions;
}

// Decides which tables the short Find... functions use. An explicit override wins, then the table
// source named by the layout rules, and L0503 is the last resort, so a caller always receives a
// usable reference and need not test for null.
const HostMessageTables& ActiveHostTables()
{
    // Tested before the layout rules are asked, so while an override is set they have no influence
    // on the choice.
    if (g_active) return *g_active;
    // The rules are fetched on each call and the answer is not kept, so if LayoutRequestRules
    // starts to return other rules the next lookup follows them without any reset here.
    const RequestFieldRules& rules = LayoutRequestRules();
    // The member is tested before it is called, because rules may come without a table source. In
    // that case the L0503 tables are used, not an error, so rules meant for another layout have to
    // name their source.
    return rules.tables ? rules.tables() : kL0503Tables;
}

// Replaces the choice for every later lookup in the process, not just for the caller. Passing null
// removes the override and returns the decision to the layout rules.
void SetHostMessageTables(const HostMessageTables* tables)
{
    // Only the address is stored. The tables must therefore outlive their use as the override, or
    // be withdrawn with a null call before they are destroyed. Their contents are not checked, so
    // the counts must already match the arrays.
    g_active = tables;
}

// Finds a request row either by its four-character MTI (byMti nonzero) or by its internal code.
// Returns 1 and sets *index on success, 0 otherwise. The first match in table order wins and the
// processing code is not considered, so an MTI key is exact only where the MTI occurs once, as
// with "0420" or "0610". For "0200" it stops at entry 4, code 48, although several other rows have
// that MTI; those have to be looked up by code.
int FindRequestDefinitionIn(const HostMessageTables& tables, int byMti, const char* key, int* index)
{
    // Both pointers are needed in either mode, the key being read and the index written. The
    // caller's index is left alone on this and on every other failing path, so it must not be used
    // unless the result is 1.
    if (!key || !index) return 0;
    // The comparison below reads four bytes of the key, so a shorter one is turned away first:
    // "080" gives 0. strnlen looks at no more than four bytes, which means the key need not be
    // terminated as long as four characters are there. The test is skipped for a code key, which
    // is a single byte.
    if (byMti && strnlen(key, 4) < 4) return 0;
    // The bound comes from the tables passed in and not from the L0503 constant, so tables of
    // another size work as well. With a count of zero the loop does not run and the result is 0.
    for (int i = 0; i < tables.requestCount; ++i) {
        const IsoRequestDefinition& d = tables.requests[i];
        // In MTI mode only the first four characters count, so "0800" followed by more text still
        // matches. In code mode the key is one raw byte, not digits: the text "12" starts with the
        // byte 49 and does not find code 12. The cast matters where char is signed, because a byte
        // of 160 would otherwise read as -96 and never equal a code above 127, such as 130 or 175.
        // A zero byte stops at entry 14, the first row with code 0.
        const bool match = byMti ? std::memcmp(d.mti, key, 4) == 0 : d.code == static_cast<uint8_t>(key[0]);
        if (match) {
            *index = i;
            // Leaving at once is what makes the first row win, so the order of rows that share an
            // MTI is part of the behaviour. Moving another "0400" row ahead of entry 11 would
            // change what that MTI finds.
            return 1;
        }
    }
    // No row matched. This is an ordinary answer for a code or MTI that the layout does not have,
    // and nothing is logged or thrown.
    return 0;
}

// Maps a bit number to its position in the field table, with the same 1 or 0 result as the request
// lookup. A direct probe is tried first and a full scan follows if it does not hit. The range test
// precedes the subscript in the probe, so a bit of 0 or below, or one above the count, never
// indexes the array.
int FindFieldDefinitionIn(const HostMessageTables& tables, int bit, int* index)
{
    // Only the output pointer can be missing here; an unusable bit number is not rejected at this
    // point but simply fails to match later on.
    if (!index) return 0;
    // The layouts' field tables are in bit order, one entry a bit: bit n is entry n - 1. A table
    // laid out otherwise is searched.
    if (bit >= 1 && bit <= tables.fieldCount && tables.fields[bit - 1].bit == bit) {
        *index = bit - 1;
        // The usual way out for both layouts. Bit 55, for instance, is confirmed at entry 54 with
        // one comparison, and bit 128 at entry 127.
        return 1;
    }
    // Also runs when the bit is outside the range of the table. With the layouts' own table, a
    // request for bit 0 or 129 compares all entries and finds nothing, so a wrong number costs a
    // full pass but gives a plain 0.
    for (int i = 0; i < tables.fieldCount; ++i) {
        if (tables.fields[i].bit == bit) {
            *index = i;
            // The index found here is the entry's real position, which need not be bit - 1.
            // Callers should use the returned index and not work it out from the bit.
            return 1;
        }
    }
    // Neither the probe nor the scan found the bit.
    return 0;
}

// Finds the confirmation row for an MTI. There is no mode switch as in the request lookup, because
// confirmations have no code. The MTI expected is that of the confirmation itself, such as "0202";
// passing the request's "0200" finds nothing, and no conversion is done here.
int FindConfirmationDefinitionIn(const HostMessageTables& tables, const char* mti, int* index)
{
    // strcmp may not be given a null pointer, so this check has to come before the loop.
    if (!mti || !index) return 0;
    // Rows are compared one after another; with only a handful of them no index or sorted order is
    // needed.
    for (int i = 0; i < tables.confirmationCount; ++i) {
        // The whole string has to be equal, so the key must be zero-terminated and exactly the
        // MTI. This is stricter than the request lookup: "0202" followed by further message text
        // fails here, whereas a request key may have text after its first four characters. A
        // caller holding a raw message must cut out the MTI first.
        if (std::strcmp(tables.confirmations[i].mti, mti) == 0) {
            *index = i;
            // As the MTIs in the layouts' confirmation tables are all different, the position of a
            // row does not affect what is found.
            return 1;
        }
    }
    // Reached for an unknown MTI and for text that only begins with a known one.
    return 0;
}

// Request lookup in the tables in force. The index belongs to the tables that were active during
// this call, so the row should be read from those same tables. Between L0502 and L0503 the indexes
// agree because the rows are copied in order, but tables installed as an override may be arranged
// differently.
int FindRequestDefinition(int byMti, const char* key, int* index)
{
    // The tables are resolved anew on every call. Code that does several lookups for one message,
    // and needs them all from one layout, can take the reference from ActiveHostTables once and
    // use the ...In functions with it.
    return FindRequestDefinitionIn(ActiveHostTables(), byMti, key, index);
}

// Field lookup in the tables in force. Both layouts share one field table, so switching between
// them does not alter the answer; only an override or another table source with its own field
// table can.
int FindFieldDefinition(int bit, int* index)
{
    return FindFieldDefinitionIn(ActiveHostTables(), bit, index);
}

// Confirmation lookup in the tables in force. L0502 and L0503 give the same index for an MTI, but
// the rows at that index can hold different bit-123 builders, so the row must be taken from the
// active tables and not from a fixed layout.
int FindConfirmationDefinition(const char* mti, int* index)
{
    // A null MTI or index is passed straight on, as the called function makes those checks itself.
    return FindConfirmationDefinitionIn(ActiveHostTables(), mti, index);
}
