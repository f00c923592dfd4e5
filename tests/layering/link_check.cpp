// Links every object of one library and only what that library names as its
// dependencies: an undefined reference means it uses something it does not state.
int main() { return 0; }
