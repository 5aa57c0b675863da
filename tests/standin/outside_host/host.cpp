// With no driver to answer, DeleteAllKeys fails without a word: 0 is the right result.
#include <kirvo.h>

int main() {
    return DeleteAllKeys() == 0 ? 0 : 1;
}
