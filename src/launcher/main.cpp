// The proxy program. Its entry is the main that libzarnurtc.so exports, so
// this program holds no code of its own.
