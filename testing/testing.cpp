// The test-support library; its pieces live in the files beside this one.
