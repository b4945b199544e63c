/*
 * Hands the command line to run(); if that returns, the exit status is 0.
 */
#include "gtk/run.h"

int main(int argc, char** argv) { talven::gtk::run(argc, argv); }
