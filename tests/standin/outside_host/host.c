/* The same host in C: the header serves both languages. */
#include <kirvo.h>

int main(void) {
    return DeleteAllKeys() == 0 && AccessTest(u"") == 253 ? 0 : 1;
}
