// Our standard library provides std::u16string in full, so this library
// holds nothing: it exists so that the installer libraries name it among
// their needed libraries, as the product lays them out.
