// An image with a global that needs a run-time constructor: the image build must refuse it.
struct Counter {
  Counter();
  int value;
};
Counter::Counter() : value(42) {}
Counter counter;

int main() { return counter.value; }
