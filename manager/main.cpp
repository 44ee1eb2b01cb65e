#include "manager/run.hpp"

int main() { return ferrant_gui::run_manager(); }
