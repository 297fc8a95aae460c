// Keeps the test-support archive non-empty while no other support file exists.
