qx2bmp_add_test(smoke_tests smoke_test.cpp)
