// A failed UBSan check of the host build stops the program with a report
// that names the check's source line: with the checks trapping (the
// default), AddressSanitizer's report of the illegal instruction and its
// stack; otherwise UBSan's own message.
#include <climits>

#include <gtest/gtest.h>

namespace {

volatile int operand = INT_MAX;

int add_one()
{
    return operand + 1;
}

}  // namespace

TEST(SanitizerReport, AFailedCheckNamesItsSourceLine)
{
    EXPECT_DEATH(
        {
            volatile int sum = add_one();
            (void)sum;
        },
        "AddressSanitizer: ILL.*sanitizer_report_test\\.cpp:15|sanitizer_report_test\\.cpp:15.*runtime error");
}
