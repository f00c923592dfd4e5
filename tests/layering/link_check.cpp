// Links every object of the platform library and nothing of the system: an
// undefined reference here means platform code calls into the system.
int main() { return 0; }
