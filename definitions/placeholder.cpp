// placeholder until the hash helpers land
namespace tw_definitions_placeholder {}
