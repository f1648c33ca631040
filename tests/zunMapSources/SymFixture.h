#pragma once
// Routines of the fixture DLL, spread over two units.
namespace fixture {

int Twice(int v);

class Gamma {
  public:
    int Run(int value, char tag);
};

}  // namespace fixture

int FixtureBeta(int v);
extern int fixtureCounter;
